#!/usr/bin/env bash
# The main job's OVMF part (scripts/run.sh calls it after the host tool):
# builds the images, runs the boots of e2e/run.sh with their checks, then
# prints what the firmware read back: the HSTI table as the reader got it,
# the codes on ports 0x80 and 0xE0, and the driver's own debug text.
set -uo pipefail
cd "$(dirname "$0")/.."
out=${E2E_OUT:-build/e2e}
export E2E_OUT=$out

echo "--- OVMF boots and their checks"
bash e2e/run.sh
rc=$?

echo
echo "--- the HSTI table, read back in OVMF by hstidump.efi (scenario boot)"
# E2E_DECODER names an hsti-decode to use; by default the host preset's,
# which scripts/run.sh has built.
decoder=${E2E_DECODER:-build/host/tools/hsti-decode}
"$decoder" "$out/scenario/console.txt"
echo "(hsti-decode exit status $?)"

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
echo "--- the driver's debug text, print boot (framed on port 0x80; the serial console"
echo "    carries it twice, from the serial sink and the FIFO sink)"
python3 e2e/trace.py text "$out/print/trace.log"

exit "$rc"
