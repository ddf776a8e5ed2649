#!/usr/bin/env bash
# The main job's OVMF part (scripts/run.sh calls it after the host tool):
# builds the images, runs the boots of e2e/run.sh with their checks, then
# prints what the firmware read back: the HSTI tables as hstiview.efi listed
# them, the driver's table as hstidump.efi dumped it (decoded by hsti-decode),
# the codes on ports 0x80 and 0xE0, what the firmware-volume boots showed
# (the DXE dispatcher's answers, the S3 close, the viewer's verdict, the
# production image's stop) and the driver's own debug text.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
out=${E2E_OUT:-build/e2e}
export E2E_OUT=$out

echo "--- OVMF boots and their checks"
bash e2e/run.sh
rc=$?

# step BOOT NAME: the console text between "E2E-STEP NAME" and the next step.
step() {
  awk -v s="E2E-STEP $2" '$0 == s {on = 1; next} /^E2E-STEP / {on = 0} on' "$out/$1/console.txt"
}

echo
echo "--- the HSTI tables as hstiview.efi listed them in OVMF (scenario boot: the driver's, and a"
echo "    second producer's, which it also wrote to view1.bin)"
step scenario view | grep -v '^E2E-STATUS '

echo
echo "--- the driver's table as hstidump.efi dumped it (scenario boot), decoded by hsti-decode"
# E2E_DECODER names an hsti-decode to use; by default the host preset's,
# which scripts/run.sh has built.
decoder=${E2E_DECODER:-build/host/tools/hsti-decode}
if [[ ! -x $decoder ]]; then
  echo "(no $decoder: cmake --build --preset host --target hsti-decode builds it)"
else
  "$decoder" "$out/scenario/console.txt"
  status=$?
  case $status in
    0)
      echo "(hsti-decode: exit status 0, a valid table. Its verdict is the table's own content: the"
      echo " table requires features in bytes 0 to 5 and implements only those of byte 4)"
      ;;
    1) echo "(hsti-decode: exit status 1, no table or a malformed one: see the message above)" ;;
    4) echo "(hsti-decode: exit status 4, the console log does not confirm the table's size)" ;;
    *) echo "(hsti-decode: exit status $status)" ;;
  esac
fi

echo
echo "--- port 0x80 and 0xE0, scenario boot (the emulation image, loaded twice)"
python3 e2e/trace.py codes "$out/scenario/trace.log"
echo
echo "--- port 0x80 and 0xE0, production boot (the production image on a machine it does not target)"
python3 e2e/trace.py codes "$out/production/trace.log"

echo
echo "--- Secure Boot boot: what the firmware said to our signed loader's LoadImage and StartImage"
grep -E '^(LoadImage|StartImage) ' "$out/secureboot/console.txt"
echo
echo "--- Driver#### boot: the S3 close as the reader saw it (the boot manager loaded the driver)"
grep -E '^S3 ' "$out/driver-option/console.txt"

# console BOOT: the boot's console text, or a note when E2E_BOOTS left the
# boot out (or it wrote none).
console() {
  if [[ -s $out/$1/console.txt ]]; then cat "$out/$1/console.txt"; else echo "(no console text: boot $1 not run)"; fi
}
viewer_summary='^hstiview: ([0-9]+ HSTI table|no HSTI table)'

echo
echo "--- dispatch boot: the DXE dispatcher's answers to our loader (a corrupted volume, one under a"
echo "    DEPEX that never holds, the stand-in and the driver), the S3 close, the viewer's verdict"
console dispatch | grep -E "^[a-z]+: (ProcessFirmwareVolume|Dispatch)|^S3 close|$viewer_summary|^\(no console"
echo
echo "--- secureboot-dispatch boot: the unsigned images of a volume dispatched under Secure Boot, the"
echo "    unsigned driver refused from the disk"
console secureboot-dispatch |
  grep -E "^[a-z]+: (ProcessFirmwareVolume|Dispatch)|^(LoadImage|StartImage) |^S3 close|$viewer_summary|^\(no console"
echo
echo "--- flash boot: OVMF's code image rebuilt with the stand-in and the driver in its DXE volume"
console flash | grep -E "^S3 close|$viewer_summary|^\(no console"
echo
echo "--- flash-production boot: the production image in the DXE volume, ports 0x80 and 0xE0 (its"
echo "    stop comes before the shell)"
if [[ -f $out/flash-production/trace.log ]]; then
  python3 e2e/trace.py codes "$out/flash-production/trace.log"
else
  echo "(no trace: boot flash-production not run)"
fi
echo
echo "--- flash-empty boot: the code image rebuilt with nothing added"
# grep reads the whole text (no -q), so the writer never meets a closed pipe.
if console flash-empty | grep '^E2E-STEP shell' >/dev/null; then
  echo "the shell started and ran its startup script"
else
  console flash-empty | grep '^(no console' || echo "the shell did not reach its startup script: see $out/flash-empty/console.txt"
fi

echo
echo "--- the driver's debug text, print boot, framed on port 0x80 (each UART carries it once as"
echo "    well: the FIFO sink's on the console, $out/print/serial.log; the serial sink's on the"
echo "    second UART, $out/print/serial2.log)"
python3 e2e/trace.py text "$out/print/trace.log"

exit "$rc"
