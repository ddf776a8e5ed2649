#!/usr/bin/env bash
# Installs the Debian 12 packages the builds, tests and firmware runs need.
# A machine that has them all is left alone. As root, the missing ones are
# installed; otherwise the script says what to install and fails.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang lld llvm libclang-rt-14-dev time
  libgtest-dev libgmock-dev libbenchmark-dev valgrind python3
  clang-format clang-tidy
  qemu-system-x86 ovmf mtools sbsigntool openssl uefitool-cli
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

if ((EUID != 0)); then
  echo "install-deps: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps: install them as root with:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Another apt run may hold the locks: wait for it rather than fail.
APT=(apt-get -o DPkg::Lock::Timeout=600)
echo "install-deps: installing ${missing[*]}"
for attempt in 1 2 3 4 5; do
  if "${APT[@]}" update; then
    break
  fi
  ((attempt < 5)) || exit 1
  echo "install-deps: apt-get update failed (attempt $attempt), retrying in 20 s" >&2
  sleep 20
done
"${APT[@]}" install -y --no-install-recommends "${missing[@]}"
