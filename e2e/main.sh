#!/usr/bin/env bash
# The main job's OVMF part (scripts/run.sh calls it after the host tool):
# builds the images, runs the boots of e2e/run.sh with their checks, then
# prints what the firmware read back: the HSTI tables as hstiview.efi listed
# them, the driver's table as hstidump.efi dumped it (decoded by hsti-decode),
# the codes on ports 0x80 and 0xE0, and the driver's own debug text.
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

echo
echo "--- the driver's debug text, print boot, framed on port 0x80 (each UART carries it once as"
echo "    well: the FIFO sink's on the console, $out/print/serial.log; the serial sink's on the"
echo "    second UART, $out/print/serial2.log)"
python3 e2e/trace.py text "$out/print/trace.log"

exit "$rc"
