#!/usr/bin/env bash
# Runs the main job: builds the production image and the host build, runs the
# driver on the emulated platform and prints the security table it publishes,
# then (when the tree has it) the scenario in OVMF under QEMU.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
bash scripts/install-deps.sh

echo "=== production image"
cmake --preset firmware >/dev/null
cmake --build --preset firmware -j "$jobs"
echo "image: build/firmware/hsti.efi ($(stat -c %s build/firmware/hsti.efi) bytes)"

echo "=== host build"
cmake --preset host >/dev/null
if ! ninja -C build/host -t targets all | grep -q '^hsti-run:'; then
  echo "run: the host tool hsti-run is not in the tree yet (no hsti-run target under tools/);" >&2
  echo "run: nothing to run on the emulated platform" >&2
  exit 1
fi
cmake --build --preset host -j "$jobs" --target hsti-run

echo "=== driver on the emulated platform"
build/host/tools/hsti-run

if [[ -f e2e/main.sh ]]; then
  echo "=== OVMF scenario"
  bash e2e/main.sh
fi
