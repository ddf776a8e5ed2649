#!/usr/bin/env bash
# Runs the main job: builds the production image and the host build, runs the
# driver on the emulated platform and prints the security table it publishes,
# then the scenario in OVMF under QEMU.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
bash scripts/install-deps.sh

echo "=== production image"
cmake --preset firmware >/dev/null
cmake --build --preset firmware -j "$jobs"
echo "image: build/firmware/hsti.efi ($(stat -c %s build/firmware/hsti.efi) bytes)"

echo "=== host build"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target hsti-run hsti-decode

echo "=== driver on the emulated platform"
build/host/tools/hsti-run

echo "=== OVMF scenario"
bash e2e/main.sh
