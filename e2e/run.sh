#!/usr/bin/env bash
# Runs the driver in OVMF under QEMU and checks what the firmware shows of
# it. Three boots, side by side, each with its own FAT drive and startup
# script, its serial console and its port-write trace:
#   scenario    stand-in, emulation image, dh, emulation image again, reader
#   print       stand-in, print-enabled emulation image, reader
#   production  the production image, which must end in its fatal stop
# Prints one PASS/FAIL line per check and exits 1 when any check failed.
#
# Environment: E2E_OUT (default build/e2e) holds the logs; E2E_IMAGES names
# a firmware build directory to take the images from instead of building
# the firmware preset; E2E_BOOTS limits the run to some of the boots.
set -uo pipefail
cd "$(dirname "$0")/.."

out=${E2E_OUT:-build/e2e}
images=${E2E_IMAGES:-build/firmware}
boots=${E2E_BOOTS:-scenario print production}
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
boot_limit=100         # seconds per boot; a normal one takes about 15
trace_limit=$((64 << 20))  # bytes of trace after which a boot is stopped
stop_code=0x90869      # the production image's stop on this machine

if [[ -z ${E2E_IMAGES:-} ]]; then
  echo "e2e: building the firmware preset"
  if ! { cmake --preset firmware >/dev/null && cmake --build --preset firmware -j "$(nproc)" >/dev/null; }; then
    echo "FAIL build: the firmware preset does not build"
    exit 1
  fi
fi
for file in "$ovmf_code" "$ovmf_vars"; do
  if [[ ! -f $file ]]; then
    echo "FAIL setup: $file is missing (the ovmf package; scripts/install-deps.sh installs it)"
    exit 1
  fi
done
for tool in qemu-system-x86_64 mformat mcopy python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL setup: $tool is missing (scripts/install-deps.sh installs it)"
    exit 1
  fi
done

# boot NAME SCRIPT FILE...: boots OVMF with FILE... and SCRIPT as
# startup.nsh on a FAT drive, until QEMU exits (reset -s), the time runs
# out, the trace grows past its limit, or (for the production boot) the
# fatal stop has shown a few display cycles. Writes DIR/end with the reason.
boot() {
  local name=$1 script=$2 dir=$out/$1
  shift 2
  rm -rf "$dir" && mkdir -p "$dir"
  {
    mformat -C -f 1440 -i "$dir/fat.img" :: &&
      mcopy -i "$dir/fat.img" "$@" ::/ &&
      mcopy -i "$dir/fat.img" "$script" ::/startup.nsh &&
      cp "$ovmf_vars" "$dir/vars.fd"
  } 2>"$dir/setup.err" || {
    echo "setup-failed: $(head -1 "$dir/setup.err")" >"$dir/end"
    return
  }
  # QEMU writes its trace into a pipe; the watcher copies it to trace.log
  # and stops QEMU when the trace is complete or too large.
  mkfifo "$dir/trace.fifo"
  qemu-system-x86_64 -machine q35 -m 256 -nographic -no-reboot \
    -drive if=pflash,format=raw,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,file="$dir/vars.fd" \
    -drive format=raw,file="$dir/fat.img",if=ide \
    -serial file:"$dir/serial.log" -monitor none -display none -net none \
    -trace memory_region_ops_write -D "$dir/trace.fifo" </dev/null >"$dir/qemu.out" 2>&1 &
  local pid=$! start=$SECONDS end
  local -a stop=()
  [[ $name == production ]] && stop=("$stop_code")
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
  rm -f "$dir/trace.fifo"
  # The console without its terminal control sequences and CRs.
  sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$dir/serial.log" >"$dir/console.txt" 2>/dev/null
}

mkdir -p "$out"
pids=()
for b in $boots; do
  case $b in
    scenario) boot scenario e2e/scenario.nsh "$images"/{standin,hsti_emu,hstidump}.efi & ;;
    print) boot print e2e/print.nsh "$images"/{standin,hsti_emu_print,hstidump}.efi & ;;
    production) boot production e2e/production.nsh "$images"/hsti.efi & ;;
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

# The reader's own CHECK lines, and that it ran to its end with all of them.
reader_checks() {
  local b=$1 line
  local -a required=(hsti.valid hsti.expected hsti.verified4 hsti.one-table heap.one-list standin.present
    s3.one-record s3.table-given s3.table-in-record s3.open-before s3.communicate s3.message-size
    s3.message-guid s3.message-length s3.message-command s3.message-record s3.close-mark s3.table-closed)
  for name in "${required[@]}"; do
    line=$(grep -m1 "^CHECK $name " "$out/$b/console.txt")
    if [[ -z $line ]]; then
      check "$b.reader.$name" 0 "not reported"
    else
      read -r _ _ result detail <<<"$line"
      check "$b.reader.$name" "$([[ $result == PASS ]] && echo 1 || echo 0)" "${detail:-}"
    fi
  done
  line=$(grep -m1 '^hstidump: end' "$out/$b/console.txt")
  check "$b.reader.end" "$([[ $line == *", 0 failed" ]] && echo 1 || echo 0)" "${line:-no end line}"
}

loaded() {  # loaded BOOT STEP IMAGE: the shell's load line says Success
  step "$1" "$2" | grep "Image 'FS0:\\\\$3' loaded at .* - Success" >/dev/null
}

for b in $boots; do
  case $b in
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
      again=$(step scenario load-emu-again | grep -m1 "hsti_emu.efi")
      check scenario.load-emu-again "$([[ $again == *"Already started"* ]] && echo 1 || echo 0)" "${again:-no load line}"
      reader_checks scenario
      codes=$(python3 e2e/trace.py codes "$out/scenario/trace.log" | grep -o '0xb000a5[ce]4' | tr '\n' ' ')
      check scenario.progress "$([[ $codes == "0xb000a5c4 0xb000a5e4 0xb000a5c4 0xb000a5e4 " ]] && echo 1 || echo 0)" \
        "port 0x80 progress codes: ${codes:-none} (two loads, each c4 then e4)"
      check scenario.no-stop "$(grep -q 'addr 0xe0 value 0xdead' "$out/scenario/trace.log" && echo 0 || echo 1)" \
        "no 0xDEAD on port 0xe0"
      ;;
    print)
      boot_checks print exited
      check print.load-emu "$(ok loaded print load-emu hsti_emu_print.efi)" "$(step print load-emu | grep -m1 "hsti_emu_print.efi'")"
      for text in "Kex.KexMboxBiosQueryHSTIState" "Kex.SendC2PCMD [0x14]" "Mbox.Hdr.Sts:0x0 HSTIState:0x5" \
        "QelS3LibPrivateData allocation"; do
        check "print.text" "$(ok grep -qF "$text" "$out/print/console.txt")" "\"$text\" on the serial console"
      done
      check print.callback-text "$(step print dump | grep -F QelS3SaveCloseTableCallBack >/dev/null && echo 1 || echo 0)" \
        "\"QelS3SaveCloseTableCallBack\" at ready-to-boot"
      check print.port-text "$(python3 e2e/trace.py text "$out/print/trace.log" | grep -F Kex.KexMboxBiosQueryHSTIState >/dev/null &&
        echo 1 || echo 0)" "the same text framed on port 0x80"
      reader_checks print
      ;;
    production)
      boot_checks production stopped
      detail=$(python3 e2e/trace.py stop "$out/production/trace.log" "$stop_code" 2>&1)
      check production.fatal-stop "$(ok python3 e2e/trace.py stop "$out/production/trace.log" "$stop_code")" "$detail"
      ;;
  esac
done

echo "e2e: $passed passed, $failed failed (logs in $out)"
((failed == 0))
