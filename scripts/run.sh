#!/usr/bin/env bash
# Runs the main job: builds the production image and the host build, runs the
# driver on the emulated platform and prints the security table it publishes,
# then the boots in OVMF under QEMU, and ends with a summary.
#
#   bash scripts/run.sh [--hex]    --hex: each table's HEX lines as well
set -euo pipefail
cd "$(dirname "$0")/.."

hex=0
for arg in "$@"; do
  case $arg in
    --hex) hex=1 ;;
    -h | --help)
      sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "run.sh: unknown option $arg (--hex, --help)" >&2
      exit 2
      ;;
  esac
done

jobs=${JOBS:-$(nproc)}
bash scripts/install-deps.sh
logs=build/run
mkdir -p "$logs"

echo "=== production image"
cmake --preset firmware >/dev/null
cmake --build --preset firmware -j "$jobs"
image_size=$(stat -c %s build/firmware/hsti.efi)
echo "image: build/firmware/hsti.efi ($image_size bytes)"

echo "=== host build"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target hsti-run hsti-decode hsti-shipped

hex_option=()
((hex)) || hex_option=(--no-hex)
echo "=== driver on the emulated platform (hsti-run ${hex_option[*]}; scripts/run.sh --hex adds the HEX lines)"
build/host/tools/hsti-run "${hex_option[@]}" --table-out "$logs/host-table.bin"

echo "=== OVMF (e2e/main.sh)"
ovmf_rc=0
bash e2e/main.sh | tee "$logs/ovmf.txt" || ovmf_rc=$?

# verdict FILE...: what hsti-decode says of the table in FILE, in one line.
verdict() {
  local text valid result
  text=$(build/host/tools/hsti-decode "$@" 2>&1) || true
  valid=$(sed -n 's/^valid: *//p' <<<"$text")
  result=$(sed -n 's/^verdict: *//p' <<<"$text")
  if [[ -z $valid ]]; then
    echo "no table: $(head -1 <<<"$text")"
  else
    echo "valid: $valid; verdict: ${result:-none}"
  fi
}

checks=$(sed -n 's/^e2e: \([0-9]* passed, [0-9]* failed\).*/\1/p' "$logs/ovmf.txt" | tail -1)
echo
echo "=== summary"
echo "image:        build/firmware/hsti.efi, $image_size bytes"
echo "host table:   $(verdict --raw "$logs/host-table.bin") (hsti-run, state word 0: verified byte 4 is 00)"
echo "OVMF table:   $(verdict build/e2e/scenario/console.txt) (scenario boot: verified byte 4 is 05)"
echo "OVMF checks:  ${checks:-none reported}"
echo "logs:         build/e2e/<boot>/ (console.txt, serial.log, trace.log); build/run/ (ovmf.txt, host-table.bin)"
echo "tools:        build/host/tools/hsti-run, build/host/tools/hsti-decode; build/host/shipped/hsti-shipped"
echo "              build/firmware/hsti.efi compares the production image with the host build (not run here)"
if [[ $(verdict --raw "$logs/host-table.bin") == *"verdict: FAIL"* ]]; then
  echo "The verdict FAIL is the table's own content, not a failure of the run: the table requires features"
  echo "in bytes 0 to 5 and implements only those of byte 4."
fi
exit "$ovmf_rc"
