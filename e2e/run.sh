#!/usr/bin/env bash
# Runs the driver in OVMF under QEMU and checks what the firmware shows of
# it. The boots run side by side, each with its own FAT drive, variable
# store, serial console (and second UART) and port-write trace:
#   scenario    stand-in, emulation image, dh, a second producer of our own,
#               emulation image again, reader, viewer (writing one table)
#   print       stand-in, print-enabled emulation image, reader, viewer
#   failed-entry
#               stand-in, then failstart.efi starts the emulation image twice
#               with one of its AllocatePool calls failing after the S3 save
#               record was made (each start fails and gives the record
#               back), then the emulation image, reader: the S3 save table
#               is closed once
#   production  the production image, which must end in its fatal stop
#   secureboot  the Secure Boot build: our signed loader at the removable-
#               media path loads the signed stand-in, sees an unsigned, a
#               tampered and a wrongly signed copy of the driver refused,
#               loads the signed emulation image and starts the reader and
#               the viewer
#   secureboot-production
#               the same firmware: the signed production image, to its stop
#   driver-option
#               two boots: the first runs the viewer on a platform without a
#               table and adds Driver#### options for the stand-in and the
#               emulation image, the second finds the table they published
#               before the shell started (reader, viewer)
#   selftest    the real processor backend against QEMU's devices
#   dispatch    our loader hands firmware volumes to the DXE dispatcher at run
#               time: a corrupted one is refused, the driver under a DEPEX
#               that never holds is not started, the stand-in and the driver
#               with the shipped DEPEX are; then the reader and the viewer
#   secureboot-dispatch
#               the Secure Boot build: our signed loader at the removable-
#               media path hands the volume of unsigned images to the
#               dispatcher, which starts them, sees the unsigned emulation
#               image refused from the disk, and starts the reader and the
#               viewer
#   flash       OVMF's code image rebuilt with the stand-in and the driver in
#               its DXE volume (before the PCD driver): the DXE core starts
#               them at boot, the reader finds the table closed already, the
#               viewer lists it
#   flash-production
#               the code image with the production image: its stop comes
#               before the shell
#   flash-empty the code image rebuilt with nothing added: boots to the shell
#   kit         stand-in, print-enabled emulation image, then the platform
#               driver built from the installed kit (platform_driver/, by the
#               guide's recipe), then the reader: the driver joins the heap
#               list and the S3 save record and takes its MMIO window
#   kit-reverse the same with the platform driver first: it creates what
#               the emulation image then joins
# Prints one PASS/FAIL line per check and exits 1 when any check failed.
#
# Environment: E2E_OUT (default build/e2e) holds the logs, the signed copies
# and the test keys; E2E_IMAGES names a firmware build directory to take the
# images from instead of building the firmware preset; E2E_BOOTS limits the
# run to some of the boots; JOBS, when set, is how many jobs the build runs
# and how many boots run at a time (default: the build uses every core, and
# two boots a core run at a time, so that on a small machine no boot waits so
# long for a core that it nears its time limit).
set -uo pipefail
cd "$(dirname "$0")/.."

out=${E2E_OUT:-build/e2e}
images=${E2E_IMAGES:-build/firmware}
boots=${E2E_BOOTS:-scenario print failed-entry production secureboot secureboot-production driver-option selftest
  dispatch secureboot-dispatch flash flash-production flash-empty kit kit-reverse}
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
# The Secure Boot build, its variable store with test keys enrolled and
# Secure Boot on, and the key those keys trust (protected by a passphrase).
sb_code=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd
sb_vars=/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd
sb_key=/usr/share/ovmf/PkKek-1-snakeoil.key
sb_cert=/usr/share/ovmf/PkKek-1-snakeoil.pem
sb_passphrase=snakeoil
boot_limit=100         # seconds per boot; a normal one takes about 15
trace_limit=$((64 << 20))  # bytes of trace after which a boot is stopped
stop_code=0x90869      # the production image's stop on this machine
pcd_driver=80CF7257-87AB-47F9-A3FE-D50B76D89541  # the PCD driver's file in OVMF's DXE volume
# BootScriptLocked as every boot here leaves it. The driver sets it when the
# DXE SMM Ready-To-Lock protocol is there at its start or installed later;
# both builds have installed it by the time the shell or our loader runs,
# and a Driver#### option sees it installed after its start (measured with
# ovmf 2022.11).
locked=1

if [[ -z ${E2E_IMAGES:-} ]]; then
  echo "e2e: building the firmware preset"
  if ! { cmake --preset firmware >/dev/null && cmake --build --preset firmware -j "${JOBS:-$(nproc)}" >/dev/null; }; then
    echo "FAIL build: the firmware preset does not build"
    exit 1
  fi
fi
needed_files=("$ovmf_code" "$ovmf_vars")
needed_tools=(qemu-system-x86_64 mformat mcopy mmd python3)
if [[ " $boots " == *" secureboot"* ]]; then
  needed_files+=("$sb_code" "$sb_vars" "$sb_key" "$sb_cert")
  needed_tools+=(sbsign sbverify openssl)
fi
for file in "${needed_files[@]}"; do
  if [[ ! -f $file ]]; then
    echo "FAIL setup: $file is missing (the ovmf package; scripts/install-deps.sh installs it)"
    exit 1
  fi
done
for tool in "${needed_tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL setup: $tool is missing (scripts/install-deps.sh installs it)"
    exit 1
  fi
done

# shell_drive NAME SCRIPT FILE...: a fresh DIR for boot NAME with a FAT
# drive holding FILE... and SCRIPT as startup.nsh, and a copy of the normal
# variable store. A failure is recorded in DIR/end.
shell_drive() {
  local dir=$out/$1 script=$2
  shift 2
  rm -rf "$dir" && mkdir -p "$dir"
  {
    mformat -C -f 1440 -i "$dir/fat.img" :: &&
      { (($# == 0)) || mcopy -i "$dir/fat.img" "$@" ::/; } &&
      mcopy -i "$dir/fat.img" "$script" ::/startup.nsh &&
      cp "$ovmf_vars" "$dir/vars.fd"
  } 2>"$dir/setup.err" || echo "setup-failed: $(head -1 "$dir/setup.err")" >"$dir/end"
}

# sb_drive NAME LOADER FILE...: the same for the Secure Boot build: LOADER as
# \EFI\BOOT\BOOTX64.EFI, FILE... at the root, the store with test keys.
sb_drive() {
  local dir=$out/$1 loader=$2
  shift 2
  rm -rf "$dir" && mkdir -p "$dir"
  {
    mformat -C -f 2880 -i "$dir/fat.img" :: &&
      mmd -i "$dir/fat.img" ::/EFI ::/EFI/BOOT &&
      mcopy -i "$dir/fat.img" "$loader" ::/EFI/BOOT/BOOTX64.EFI &&
      mcopy -i "$dir/fat.img" "$@" ::/ &&
      cp "$sb_vars" "$dir/vars.fd"
  } 2>"$dir/setup.err" || echo "setup-failed: $(head -1 "$dir/setup.err")" >"$dir/end"
}

# flash_image NAME [--before GUID] FFS...: DIR/code.fd, OVMF's code image
# rebuilt with the FFS files in its DXE volume (e2e/flash.py), and the
# seconds that took in DIR/flash.time. A failure is recorded in DIR/end.
flash_image() {
  local dir=$out/$1 start=$SECONDS
  shift
  [[ -f $dir/end ]] && return
  if python3 e2e/flash.py "$ovmf_code" "$dir/code.fd" "$@" 2>"$dir/flash.err"; then
    echo "$((SECONDS - start))" >"$dir/flash.time"
  else
    echo "setup-failed: $(head -1 "$dir/flash.err")" >"$dir/end"
  fi
}

# refusal NAME WORD CODE [ARG...]: flash.py refuses code image CODE (with
# ARG...) with a message that holds WORD, and writes nothing.
refusal() {
  local name=$1 word=$2 code=$3 target=$out/flash-empty/refused.fd msg rc
  shift 3
  rm -f "$target"
  msg=$(python3 e2e/flash.py "$code" "$target" "$@" 2>&1)
  rc=$?
  check "$name" "$([[ $rc == 1 && $msg == *"$word"* && ! -e $target ]] && echo 1 || echo 0)" \
    "exit $rc: ${msg:-no message}"
}

# damage_volume IN OUT: a copy of volume IN whose header checksum is one off.
damage_volume() {
  python3 - "$1" "$2" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[50] ^= 0x01  # the low byte of the volume header's Checksum
open(sys.argv[2], "wb").write(data)
PY
}

# boot NAME FIRMWARE [STOP]: boots FIRMWARE (normal, secure, or the path of a
# code image for the normal variable store) with the drive
# and variable store in DIR, until QEMU exits (reset -s, or the loader's
# shutdown), the time runs out, the trace grows past its limit, or the fatal
# stop with code STOP has shown a few display cycles. Writes DIR/end with
# the reason.
boot() {
  local name=$1 firmware=$2 dir=$out/$1
  local -a stop=("${@:3}") machine
  [[ -f $dir/end ]] && return  # the drive could not be made
  if [[ $firmware == secure ]]; then
    machine=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on
      -drive if=pflash,format=raw,readonly=on,file="$sb_code")
  elif [[ $firmware == normal ]]; then
    machine=(-machine q35 -drive if=pflash,format=raw,readonly=on,file="$ovmf_code")
  else
    machine=(-machine q35 -drive if=pflash,format=raw,readonly=on,file="$firmware")
  fi
  # QEMU writes its trace into a pipe; the watcher copies it to trace.log
  # and stops QEMU when the trace is complete or too large.
  rm -f "$dir/trace.fifo" && mkfifo "$dir/trace.fifo"
  qemu-system-x86_64 "${machine[@]}" -m 256 -nographic -no-reboot \
    -drive if=pflash,format=raw,file="$dir/vars.fd" \
    -drive format=raw,file="$dir/fat.img",if=ide \
    -serial file:"$dir/serial.log" -serial file:"$dir/serial2.log" -monitor none -display none -net none \
    -trace memory_region_ops_write -D "$dir/trace.fifo" </dev/null >"$dir/qemu.out" 2>&1 &
  local pid=$! start=$SECONDS end
  python3 e2e/trace.py watch "$dir/trace.fifo" "$dir/trace.log" "$pid" "$trace_limit" "${stop[@]}" \
    >"$dir/watch.end" 2>"$dir/watch.err" &
  local watcher=$!
  while kill -0 "$pid" 2>/dev/null && ((SECONDS - start <= boot_limit)); do
    sleep 0.25
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    end=timeout
  fi
  wait "$pid"
  echo "$? $((SECONDS - start))" >"$dir/qemu.rc"
  # A QEMU that never opened its trace leaves the watcher waiting for a
  # writer: give it one, so that it sees the end of the pipe.
  if kill -0 "$watcher" 2>/dev/null; then
    timeout 5 sh -c ': >"$1"' _ "$dir/trace.fifo" || kill "$watcher" 2>/dev/null
  fi
  wait "$watcher"
  [[ -z ${end:-} ]] && end=$(cat "$dir/watch.end")
  [[ $end == eof ]] && end=exited
  echo "${end:-watcher-failed}" >"$dir/end"
  echo "e2e: boot $name: $(cat "$dir/end") after $((SECONDS - start)) s"
  rm -f "$dir/trace.fifo"
  # The console without its terminal control sequences and CRs.
  sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$dir/serial.log" >"$dir/console.txt" 2>/dev/null
}

# The signed images of the Secure Boot boots, in $out/signed: every image
# signed with the enrolled test key (decrypted into $out/keys, never kept in
# the tree), and three copies of the emulation image that the firmware must
# refuse: unsigned, signed and then one byte of code changed, and signed
# with a throwaway key made here. Writes $out/signed/failed when anything
# went wrong.
sign_images() {
  local keys=$out/keys signed=$out/signed image
  rm -rf "$keys" "$signed" && mkdir -p "$keys" "$signed" && chmod 700 "$keys"
  (
    set -e
    openssl rsa -passin pass:"$sb_passphrase" -in "$sb_key" -out "$keys/db.key" &&
      openssl req -new -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=e2e throwaway key/" \
        -keyout "$keys/other.key" -out "$keys/other.pem" &&
      for image in standin hsti_emu hstidump hstiview hsti sbloader sbloader_production fvloader_secure; do
        sbsign --key "$keys/db.key" --cert "$sb_cert" --output "$signed/$image.efi" "$images/$image.efi"
      done &&
      cp "$images/hsti_emu.efi" "$signed/unsigned.efi" &&
      sbsign --key "$keys/other.key" --cert "$keys/other.pem" --output "$signed/otherkey.efi" \
        "$images/hsti_emu.efi" &&
      python3 - "$signed/hsti_emu.efi" "$signed/tampered.efi" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
sections = struct.unpack_from("<H", data, pe + 6)[0]
table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
for i in range(sections):
    entry = table + 40 * i
    if data[entry:entry + 8].rstrip(b"\0") == b".text":
        data[struct.unpack_from("<I", data, entry + 20)[0] + 16] ^= 0xFF
        break
else:
    sys.exit("no .text section")
open(sys.argv[2], "wb").write(data)
PY
  ) >"$signed/sign.log" 2>&1 || echo "signing failed: see $signed/sign.log" >"$signed/failed"
}

mkdir -p "$out"
[[ " $boots " == *" secureboot"* ]] && sign_images
# The platform driver of the kit boots, built by the commands of the guide's
# recipe (docs/integration.md, "Carrying the services in another driver"),
# taken from the guide as they stand: the kit installed from the firmware
# build, the driver built from the kit alone.
kit_driver=$out/kit-driver/platform_driver.efi
if [[ " $boots " == *" kit"* ]]; then
  rm -rf "$out/kit-install" "$out/kit-driver"
  recipe=$(awk '$0 == "<!-- kit-recipe -->" {on = 1; next} on && $0 == "```sh" {inside = 1; next}
    inside && $0 == "```" {exit} inside' docs/integration.md)
  # Absolute paths: the recipe's toolchain file is read from the driver's
  # build directory.
  [[ $out == /* ]] && kit_out=$out || kit_out=$PWD/$out
  if [[ -z $recipe ]] || ! FIRMWARE_BUILD=$images KIT=$kit_out/kit-install DRIVER_BUILD=$kit_out/kit-driver \
    bash -euc "$recipe" >"$out/kit-build.log" 2>&1; then
    echo "e2e: the kit's platform driver did not build (see $out/kit-build.log)"
  fi
fi
signed=$out/signed
pids=()
count=$(wc -w <<<"$boots")
rows=$(xargs <<<"$boots")  # on one line
if [[ " $boots " == *" driver-option "* ]]; then
  count=$((count + 1))
  rows="$rows (driver-option: two boots in a row)"
fi
at_once=${JOBS:-$((2 * $(nproc)))}
echo "e2e: $count boot$([[ $count == 1 ]] || echo s) side by side, at most $at_once at a time (half a minute to a minute): $rows"
for b in $boots; do
  while (($(jobs -rp | wc -l) >= at_once)); do wait -n; done
  case $b in
    scenario)
      shell_drive scenario e2e/scenario.nsh "$images"/{standin,hsti_emu,producer,hstidump,hstiview}.efi
      boot scenario normal &
      ;;
    print)
      shell_drive print e2e/print.nsh "$images"/{standin,hsti_emu_print,hstidump,hstiview}.efi
      boot print normal &
      ;;
    failed-entry)
      shell_drive failed-entry e2e/failed_entry.nsh "$images"/{standin,failstart,hsti_emu,hstidump}.efi
      boot failed-entry normal &
      ;;
    production)
      shell_drive production e2e/production.nsh "$images"/hsti.efi
      boot production normal "$stop_code" &
      ;;
    secureboot)
      sb_drive secureboot "$signed/sbloader.efi" "$signed"/{standin,hsti_emu,hstidump,hstiview,unsigned,tampered,otherkey}.efi
      boot secureboot secure &
      ;;
    secureboot-production)
      sb_drive secureboot-production "$signed/sbloader_production.efi" "$signed/hsti.efi"
      boot secureboot-production secure "$stop_code" &
      ;;
    driver-option)
      # The second boot takes the first one's drive and variable store,
      # with the Driver#### options it added, and its own startup script.
      shell_drive driver-option-add e2e/driver_add.nsh "$images"/{standin,hsti_emu,hstidump,hstiview}.efi
      {
        boot driver-option-add normal
        dir=$out/driver-option
        rm -rf "$dir" && mkdir -p "$dir"
        if [[ $(cat "$out/driver-option-add/end") != exited ]]; then
          echo "setup-failed: the first boot did not end" >"$dir/end"
        elif ! { cp "$out/driver-option-add/"{fat.img,vars.fd} "$dir/" &&
          mcopy -o -i "$dir/fat.img" e2e/driver_run.nsh ::/startup.nsh; } 2>"$dir/setup.err"; then
          echo "setup-failed: $(head -1 "$dir/setup.err")" >"$dir/end"
        fi
        boot driver-option normal
      } &
      ;;
    selftest)
      shell_drive selftest e2e/selftest.nsh "$images"/selftest.efi
      boot selftest normal &
      ;;
    dispatch)
      shell_drive dispatch e2e/dispatch.nsh "$images"/{fvloader.efi,hstidump.efi,hstiview.efi,dispatch.fv,absent.fv}
      if [[ ! -f $out/dispatch/end ]] && ! { damage_volume "$images/refused.fv" "$out/dispatch/corrupt.fv" &&
        mcopy -i "$out/dispatch/fat.img" "$out/dispatch/corrupt.fv" ::/; } 2>"$out/dispatch/setup.err"; then
        echo "setup-failed: $(head -1 "$out/dispatch/setup.err")" >"$out/dispatch/end"
      fi
      boot dispatch normal &
      ;;
    secureboot-dispatch)
      sb_drive secureboot-dispatch "$signed/fvloader_secure.efi" "$signed"/{hstidump,hstiview,unsigned}.efi \
        "$images/dispatch.fv"
      boot secureboot-dispatch secure &
      ;;
    flash)
      # The reader alone runs from the shell: the DXE core has started the
      # files before the boot manager.
      shell_drive flash e2e/driver_run.nsh "$images"/{hstidump,hstiview}.efi
      { flash_image flash --before "$pcd_driver" "$images"/{standin,hsti_emu}.ffs && boot flash "$out/flash/code.fd"; } &
      ;;
    flash-production)
      shell_drive flash-production e2e/flash_shell.nsh
      { flash_image flash-production "$images"/hsti.ffs && boot flash-production "$out/flash-production/code.fd" \
        "$stop_code"; } &
      ;;
    flash-empty)
      shell_drive flash-empty e2e/flash_shell.nsh
      { flash_image flash-empty && boot flash-empty "$out/flash-empty/code.fd"; } &
      ;;
    kit)
      shell_drive kit e2e/kit.nsh "$images"/{standin,hsti_emu_print,hstidump}.efi "$kit_driver"
      boot kit normal &
      ;;
    kit-reverse)
      shell_drive kit-reverse e2e/kit_reverse.nsh "$images"/{standin,hsti_emu_print,hstidump}.efi "$kit_driver"
      boot kit-reverse normal &
      ;;
    *)
      echo "FAIL setup: unknown boot $b"
      exit 1
      ;;
  esac
  pids+=($!)
done
wait "${pids[@]}"

passed=0
failed=0
source e2e/selftest_checks.sh
check() {  # check NAME OK DETAIL
  if [[ $2 == 1 ]]; then
    echo "PASS $1: $3"
    passed=$((passed + 1))
  else
    echo "FAIL $1: $3"
    failed=$((failed + 1))
  fi
}
ok() { "$@" >/dev/null 2>&1 && echo 1 || echo 0; }

# step BOOT NAME: the console text between "E2E-STEP NAME" and the next step.
step() {
  awk -v s="E2E-STEP $2" '$0 == s {on = 1; next} /^E2E-STEP / {on = 0} on' "$out/$1/console.txt"
}

# The boot itself: it ended as its script says, within its time.
boot_checks() {
  local b=$1 want=$2 end took
  end=$(cat "$out/$b/end" 2>/dev/null || echo missing)
  took=$(cut -d' ' -f2 "$out/$b/qemu.rc" 2>/dev/null || echo ?)
  check "$b.boot" "$([[ $end == "$want" ]] && echo 1 || echo 0)" "ended: $end after ${took} s (expected $want)"
}

# app_checks BOOT APP LABEL NAME...: the CHECK lines NAME... that application
# APP (hstidump, sbloader) printed, reported as BOOT.LABEL.NAME, and that it
# ran to its end with none failed.
app_checks() {
  local b=$1 app=$2 label=$3 name line
  shift 3
  for name in "$@"; do
    line=$(grep -m1 "^CHECK $name " "$out/$b/console.txt")
    if [[ -z $line ]]; then
      check "$b.$label.$name" 0 "not reported"
    else
      read -r _ _ result detail <<<"$line"
      check "$b.$label.$name" "$([[ $result == PASS ]] && echo 1 || echo 0)" "${detail:-}"
    fi
  done
  line=$(grep -m1 "^$app: end" "$out/$b/console.txt")
  check "$b.$label.end" "$([[ $line == *", 0 failed" ]] && echo 1 || echo 0)" "${line:-no end line}"
}

# reader_checks BOOT CLOSE LOCKED: the reader's checks; the S3 close must
# have happened as CLOSE says ("before the reader ran" for a driver the boot
# manager loaded, "at the reader's ready-to-boot" otherwise), and the record's
# BootScriptLocked must read LOCKED.
reader_checks() {
  local b=$1 close=$2 locked=$3 line
  app_checks "$b" hstidump reader hsti.valid hsti.expected hsti.verified4 hsti.one-table heap.one-list standin.present \
    s3.one-record s3.table-given s3.table-in-record s3.before-reader s3.communicate s3.message-size \
    s3.message-guid s3.message-length s3.message-command s3.message-record s3.close-mark s3.table-closed \
    pcd.token296 pcd.token297
  line=$(grep -m1 '^S3 close: ' "$out/$b/console.txt")
  check "$b.reader.close-order" "$([[ $line == "S3 close: $close" ]] && echo 1 || echo 0)" \
    "${line:-no S3 close line} (expected: $close)"
  line=$(grep -m1 '^S3 BootScriptLocked ' "$out/$b/console.txt")
  check "$b.reader.boot-script-locked" "$([[ $line == "S3 BootScriptLocked $locked" ]] && echo 1 || echo 0)" \
    "${line:-not reported} (expected $locked)"
}

# viewer_checks BOOT STEP SUMMARY [STATUS]: hstiview.efi, run in STEP (-: a
# boot without steps, whose loader checks the status), ended with a line
# matching the pattern SUMMARY and, run from the shell, the exit status
# STATUS (%lasterror%, default 0x0; the shell shows EFI_NOT_FOUND as 0xE).
viewer_checks() {
  local b=$1 s=$2 want=$3 status=${4:-0x0} text line
  if [[ $s == - ]]; then text=$(cat "$out/$b/console.txt"); else text=$(step "$b" "$s"); fi
  line=$(grep -E '^hstiview: ([0-9]+ HSTI table|no HSTI table)' <<<"$text" | head -1)
  # shellcheck disable=SC2053  # SUMMARY is a pattern
  check "$b.viewer" "$([[ $line == $want ]] && echo 1 || echo 0)" "${line:-no summary line} (expected: $want)"
  [[ $s == - ]] && return
  line=$(grep -m1 '^E2E-STATUS ' <<<"$text")
  check "$b.viewer-status" "$([[ $line == "E2E-STATUS $status" ]] && echo 1 || echo 0)" \
    "exit status ${line#E2E-STATUS } (expected $status)"
}

# The signed emulation image verifies against the enrolled certificate, its
# tampered and other-key copies do not.
copies_differ() {
  sbverify --cert "$sb_cert" "$signed/hsti_emu.efi" && ! sbverify --cert "$sb_cert" "$signed/tampered.efi" &&
    ! sbverify --cert "$sb_cert" "$signed/otherkey.efi"
}

# progress BOOT WANT: the co-processor progress codes on port 0x80 are WANT.
progress() {
  local codes
  codes=$(python3 e2e/trace.py codes "$out/$1/trace.log" | grep -o '0xb000a5[ce]4' | tr '\n' ' ')
  check "$1.progress" "$([[ $codes == "$2" ]] && echo 1 || echo 0)" \
    "port 0x80 progress codes: ${codes:-none} (expected ${2:-none})"
}

loaded() {  # loaded BOOT STEP IMAGE: the shell's load line says Success
  step "$1" "$2" | grep "Image 'FS0:\\\\$3' loaded at .* - Success" >/dev/null
}

# kit_checks BOOT FIRST SECOND PROGRESS: the platform driver built from the
# kit beside the emulation image, FIRST loaded first: one heap list, one S3
# save record closed once (the reader's checks), the platform driver's 2 MB
# window above 4 GB the only space handed out from the fabric table (the
# co-processor's window is assigned by earlier firmware), both drivers'
# texts and the port codes PROGRESS in that order.
kit_checks() {
  local b=$1 first=$2 second=$3 want=$4 line n codes window
  check "$b.kit-build" "$([[ -f $kit_driver ]] && echo 1 || echo 0)" \
    "$([[ -f $kit_driver ]] && echo "$kit_driver built from the installed kit" || tail -1 "$out/kit-build.log" 2>/dev/null)"
  boot_checks "$b" exited
  check "$b.load-first" "$(ok loaded "$b" load-first "$first")" "$(step "$b" load-first | grep -m1 "$first'")"
  check "$b.load-second" "$(ok loaded "$b" load-second "$second")" "$(step "$b" load-second | grep -m1 "$second'")"
  reader_checks "$b" "at the reader's ready-to-boot" "$locked"
  line=$(grep -m1 '^PlatformDriver: MMIO window ' "$out/$b/console.txt")
  window=$(sed -n 's/^PlatformDriver: MMIO window \(0x[0-9A-F]*\), 0x200000 bytes$/\1/p' <<<"$line")
  check "$b.window" "$([[ -n $window ]] && ((window >= 0x10000000000)) && echo 1 || echo 0)" \
    "${line:-no window line} (expected 2 MB at or above 0x10000000000)"
  line=$(grep -m1 '^fabric table: ' "$out/$b/console.txt")
  check "$b.fabric-table" "$([[ $line == "fabric table: 0x200000 bytes handed out" ]] && echo 1 || echo 0)" \
    "${line:-no fabric table line} (expected 0x200000 bytes handed out)"
  n=$(grep -c '^QelS3LibPrivateData allocation' "$out/$b/console.txt")
  check "$b.record-created-once" "$([[ $n == 1 ]] && echo 1 || echo 0)" "\"QelS3LibPrivateData allocation\": $n line(s)"
  for text in "Kex.KexMboxBiosQueryHSTIState" "PlatformDriver: S3 record "; do
    n=$(grep -c "^$text" "$out/$b/console.txt")
    check "$b.text" "$([[ $n == 1 ]] && echo 1 || echo 0)" "\"$text\": $n line(s)"
  done
  codes=$(python3 e2e/trace.py codes "$out/$b/trace.log" | grep -oE '0xb0(00a5[ce]4|42000[12])' | tr '\n' ' ')
  check "$b.progress" "$([[ $codes == "$want" ]] && echo 1 || echo 0)" \
    "port 0x80 progress codes: ${codes:-none} (expected $want)"
  check "$b.no-stop" "$(grep -q 'addr 0xe0 value 0xdead' "$out/$b/trace.log" && echo 0 || echo 1)" \
    "no 0xDEAD on port 0xe0"
}

for b in $boots; do
  case $b in
    kit) kit_checks kit hsti_emu_print.efi platform_driver.efi \
      "0xb000a5c4 0xb000a5e4 0xb0420001 0xb0420002 " ;;
    kit-reverse) kit_checks kit-reverse platform_driver.efi hsti_emu_print.efi \
      "0xb0420001 0xb0420002 0xb000a5c4 0xb000a5e4 " ;;
    scenario)
      boot_checks scenario exited
      check scenario.load-standin "$(ok loaded scenario load-standin standin.efi)" "$(step scenario load-standin | head -1)"
      check scenario.load-emu "$(ok loaded scenario load-emu hsti_emu.efi)" "$(step scenario load-emu | head -1)"
      dh_types=$(step scenario dh | grep -c "6BE272C7-1320-4CCD-9017-D4612C012B25")
      check scenario.dh "$([[ $dh_types == 1 ]] && echo 1 || echo 0)" \
        "$dh_types Adapter Information handle(s) with the HSTI type"
      # The instance dh lists is the one the reader took the table from.
      iface=$(sed -n 's/^TABLE 0: handle [0-9A-F]* interface \([0-9A-F]*\)$/\1/p' "$out/scenario/console.txt")
      check scenario.dh-instance "$(step scenario dh | grep -F "AdapterInfo(${iface:-none})" >/dev/null && echo 1 || echo 0)" \
        "dh lists AdapterInfo(${iface:-?}), the reader's instance"
      check scenario.load-producer "$(ok loaded scenario load-producer producer.efi)" \
        "$(step scenario load-producer | head -1)"
      again=$(step scenario load-emu-again | grep -m1 "hsti_emu.efi")
      check scenario.load-emu-again "$([[ $again == *"Already started"* ]] && echo 1 || echo 0)" "${again:-no load line}"
      reader_checks scenario "at the reader's ready-to-boot" "$locked"
      viewer_checks scenario view "hstiview: 2 HSTI tables, all valid"
      # The second producer's table as the viewer wrote it: the bytes of
      # the reader's HEX lines of table 1.
      written=$( (mcopy -o -i "$out/scenario/fat.img" ::/view1.bin "$out/scenario/view1.bin" 2>&1 &&
        od -An -v -tx1 "$out/scenario/view1.bin") | tr -d ' \n' | tr a-f A-F)
      dumped=$(grep '^HEX 1 ' "$out/scenario/console.txt" | cut -d: -f2 | tr -d ' \n' | tr a-f A-F)
      check scenario.viewer-file "$([[ -n $dumped && $written == "$dumped" ]] && echo 1 || echo 0)" \
        "view1.bin: $(stat -c %s "$out/scenario/view1.bin" 2>/dev/null || echo no) bytes, the reader's table 1: $((${#dumped} / 2)) bytes"
      # Two loads, each c4 then e4.
      progress scenario "0xb000a5c4 0xb000a5e4 0xb000a5c4 0xb000a5e4 "
      check scenario.no-stop "$(grep -q 'addr 0xe0 value 0xdead' "$out/scenario/trace.log" && echo 0 || echo 1)" \
        "no 0xDEAD on port 0xe0"
      ;;
    print)
      boot_checks print exited
      check print.load-emu "$(ok loaded print load-emu hsti_emu_print.efi)" "$(step print load-emu | grep -m1 "hsti_emu_print.efi'")"
      # Each message once on the first UART (the console and the FIFO
      # sink) and once on the second (where OVMF mirrors the console, and
      # the serial sink writes), in whole lines: no sink shares a UART.
      sed -e 's/\r//g' "$out/print/serial2.log" >"$out/print/serial2.txt" 2>/dev/null
      for text in "Kex.KexMboxBiosQueryHSTIState" "Kex.SendC2PCMD [0x14]" "Mbox.Hdr.Sts:0x0 HSTIState:0x5" \
        "QelS3LibPrivateData allocation" "0C 00 00 00 00 00 00 00 05 00 00 00 "; do
        n=$(grep -cF "$text" "$out/print/console.txt")
        check "print.text" "$([[ $n == 1 ]] && echo 1 || echo 0)" "\"$text\" on the serial console: $n line(s)"
        n=$(grep -cF "$text" "$out/print/serial2.txt" 2>/dev/null)
        check "print.serial-sink" "$([[ $n == 1 ]] && echo 1 || echo 0)" "\"$text\" on the second UART: ${n:-0} line(s)"
      done
      # Which sink wrote where: the serial sink puts a CR before each LF of
      # a text that already ends its lines in CR LF, the FIFO sink does not.
      crcr=$(grep -c $'HSTIState:0x5\r\r$' "$out/print/serial2.log" 2>/dev/null)
      cr=$(grep -c $'HSTIState:0x5\r$' "$out/print/serial.log" 2>/dev/null)
      check print.sinks-apart "$([[ $crcr == 1 && $cr == 1 ]] && echo 1 || echo 0)" \
        "CR CR LF (serial sink) on the second UART: ${crcr:-0}, CR LF (FIFO sink) on the first: ${cr:-0}"
      check print.callback-text "$(step print dump | grep -F QelS3SaveCloseTableCallBack >/dev/null && echo 1 || echo 0)" \
        "\"QelS3SaveCloseTableCallBack\" at ready-to-boot"
      check print.port-text "$(python3 e2e/trace.py text "$out/print/trace.log" | grep -F Kex.KexMboxBiosQueryHSTIState >/dev/null &&
        echo 1 || echo 0)" "the same text framed on port 0x80"
      reader_checks print "at the reader's ready-to-boot" "$locked"
      viewer_checks print view "hstiview: 1 HSTI table, valid"
      ;;
    failed-entry)
      boot_checks failed-entry exited
      check failed-entry.load-standin "$(ok loaded failed-entry load-standin standin.efi)" \
        "$(step failed-entry load-standin | head -1)"
      app_checks failed-entry failstart inject inject.drive inject.table-buffer inject.table-buffer-nothing-left \
        inject.table-buffer-given-back inject.table-copy inject.table-copy-nothing-left inject.table-copy-given-back
      check failed-entry.load-emu "$(ok loaded failed-entry load-emu hsti_emu.efi)" \
        "$(step failed-entry load-emu | grep -m1 "hsti_emu.efi'")"
      # Three records published, the first two given back; the third image's
      # closes the table once (s3.communicate) and is the one named in the
      # close message (s3.message-record).
      line=$(grep -m1 '^stand-in: Set64(296) ' "$out/failed-entry/console.txt")
      check failed-entry.records "$([[ $line == "stand-in: Set64(296) 3, given back 2,"* ]] && echo 1 || echo 0)" \
        "${line:-no stand-in line} (expected 3 records published, 2 given back)"
      reader_checks failed-entry "at the reader's ready-to-boot" "$locked"
      # The table buffer fails before the co-processor query, the table's
      # copy after it; then the start that succeeds.
      progress failed-entry "0xb000a5c4 0xb000a5e4 0xb000a5c4 0xb000a5e4 "
      check failed-entry.no-stop "$(grep -q 'addr 0xe0 value 0xdead' "$out/failed-entry/trace.log" && echo 0 || echo 1)" \
        "no 0xDEAD on port 0xe0"
      ;;
    production)
      boot_checks production stopped
      detail=$(python3 e2e/trace.py stop "$out/production/trace.log" "$stop_code" 2>&1)
      check production.fatal-stop "$(ok python3 e2e/trace.py stop "$out/production/trace.log" "$stop_code")" "$detail"
      ;;
    secureboot)
      check secureboot.signing "$([[ -f $signed/failed ]] && echo 0 || echo 1)" \
        "$(cat "$signed/failed" 2>/dev/null || echo "images signed, tampered and other-key copies made")"
      # The refusals must be the firmware's doing: the copies differ from
      # the signed image as they should.
      check secureboot.copies "$(ok copies_differ)" \
        "sbverify: signed image verifies, tampered and other-key copies do not"
      boot_checks secureboot exited
      app_checks secureboot sbloader loader loader.drive loader.standin loader.refused-unsigned loader.refused-tampered \
        loader.refused-other-key loader.refused-no-table loader.refused-no-record loader.emu loader.reader loader.viewer
      reader_checks secureboot "at the reader's ready-to-boot" "$locked"
      viewer_checks secureboot - "hstiview: 1 HSTI table, valid"
      check secureboot.smm-wrapped "$(ok grep -qx 'stand-in: SMM Communication of the firmware, wrapped in place' \
        "$out/secureboot/console.txt")" "the stand-in wrapped the firmware's SMM Communication protocol"
      # One start of the driver: the refused copies never ran.
      progress secureboot "0xb000a5c4 0xb000a5e4 "
      ;;
    secureboot-production)
      boot_checks secureboot-production stopped
      line=$(grep -m1 '^LoadImage hsti.efi' "$out/secureboot-production/console.txt")
      check secureboot-production.load "$([[ $line == "LoadImage hsti.efi: Success" ]] && echo 1 || echo 0)" \
        "${line:-no LoadImage line}"
      detail=$(python3 e2e/trace.py stop "$out/secureboot-production/trace.log" "$stop_code" 2>&1)
      check secureboot-production.fatal-stop \
        "$(ok python3 e2e/trace.py stop "$out/secureboot-production/trace.log" "$stop_code")" "$detail"
      ;;
    driver-option)
      boot_checks driver-option-add exited
      viewer_checks driver-option-add view-none \
        "hstiview: no HSTI table: *" 0xE
      for n in 0 1; do
        check driver-option-add.bcfg "$(ok grep -qx "bcfg: Add Driver000$n as $n" "$out/driver-option-add/console.txt")" \
          "bcfg added Driver000$n"
      done
      boot_checks driver-option exited
      # Nothing loads them in the second boot's script: the table is there
      # because the boot manager loaded both options before the shell.
      reader_checks driver-option "before the reader ran" "$locked"
      viewer_checks driver-option view "hstiview: 1 HSTI table, valid"
      progress driver-option "0xb000a5c4 0xb000a5e4 "
      ;;
    selftest) selftest_checks ;;
    dispatch)
      boot_checks dispatch exited
      app_checks dispatch fvloader loader fv.dxe-services fv.drive fv.corrupt-refused fv.corrupt-nothing-ran \
        fv.absent-accepted fv.absent-not-dispatched fv.accepted fv.dispatched fv.absent-still-waiting
      reader_checks dispatch "at the reader's ready-to-boot" "$locked"
      viewer_checks dispatch view "hstiview: 1 HSTI table, valid"
      # One start of the driver: the copies in the refused volume and under
      # the absent DEPEX never ran.
      progress dispatch "0xb000a5c4 0xb000a5e4 "
      ;;
    secureboot-dispatch)
      boot_checks secureboot-dispatch exited
      app_checks secureboot-dispatch fvloader loader fv.dxe-services fv.drive fv.accepted fv.dispatched \
        fv.loader-drive fv.refused-from-disk fv.reader fv.viewer
      reader_checks secureboot-dispatch "at the reader's ready-to-boot" "$locked"
      viewer_checks secureboot-dispatch - "hstiview: 1 HSTI table, valid"
      check secureboot-dispatch.smm-wrapped "$(ok grep -qx 'stand-in: SMM Communication of the firmware, wrapped in place' \
        "$out/secureboot-dispatch/console.txt")" "the stand-in wrapped the firmware's SMM Communication protocol"
      # One start of the driver: the copy from the disk was refused.
      progress secureboot-dispatch "0xb000a5c4 0xb000a5e4 "
      ;;
    flash | flash-production | flash-empty)
      took=$(cat "$out/$b/flash.time" 2>/dev/null)
      check "$b.image" "$([[ -n $took ]] && echo 1 || echo 0)" \
        "$([[ -n $took ]] && echo "code image rebuilt in $took s" || cat "$out/$b/end" 2>/dev/null)"
      case $b in
        flash)
          boot_checks flash exited
          # Started by the DXE core before the boot manager, which then
          # installed Ready-To-Lock and signalled ready-to-boot.
          reader_checks flash "before the reader ran" "$locked"
          viewer_checks flash view "hstiview: 1 HSTI table, valid"
          progress flash "0xb000a5c4 0xb000a5e4 "
          ;;
        flash-production)
          boot_checks flash-production stopped
          detail=$(python3 e2e/trace.py stop "$out/flash-production/trace.log" "$stop_code" 2>&1)
          check flash-production.fatal-stop \
            "$(ok python3 e2e/trace.py stop "$out/flash-production/trace.log" "$stop_code")" "$detail"
          check flash-production.before-shell "$(grep -qx 'E2E-STEP shell' "$out/flash-production/console.txt" &&
            echo 0 || echo 1)" "the shell never ran its startup script"
          ;;
        flash-empty)
          boot_checks flash-empty exited
          check flash-empty.shell "$(grep -qx 'E2E-STEP shell' "$out/flash-empty/console.txt" && echo 1 || echo 0)" \
            "the shell ran its startup script"
          progress flash-empty ""
          # What the rebuild refuses: a store that is no code image, a cut
          # one, a file the DXE volume holds already, an unknown --before.
          refusal flash-empty.refuses-vars "not FFS2" "$ovmf_vars"
          head -c 1048576 "$ovmf_code" >"$out/flash-empty/cut.fd"
          refusal flash-empty.refuses-cut "not a code image of volumes" "$out/flash-empty/cut.fd"
          refusal flash-empty.refuses-twice "already holds a file" "$ovmf_code" "$images"/{standin,standin}.ffs
          refusal flash-empty.refuses-before "no file 00000000-0000-0000-0000-000000000001" "$ovmf_code" \
            --before 00000000-0000-0000-0000-000000000001 "$images/standin.ffs"
          ;;
      esac
      ;;
  esac
done

echo "e2e: $passed passed, $failed failed (logs in $out)"
((failed == 0))
