#!/usr/bin/env bash
# Runs every test: the host tests, lint, the same tests under ASan and UBSan,
# the firmware images and their checks (the print-enabled production image
# too), the OVMF runs and the fuzz replay. Every stage builds with its CMake
# preset; a missing piece fails its stage. One summary line per stage, then
# "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

# The switch that makes the whole-output tests write their expected files
# instead of comparing (tests/expected_output.h): a run with it on compares
# nothing, so this command, the one CI runs, refuses it before any stage.
update=${HSTI_UPDATE_EXPECTED:-}
if [[ -n $update && ${update:0:1} != 0 && $update != false ]]; then
  echo "test.sh: HSTI_UPDATE_EXPECTED=$update is refused: with it the tests would rewrite the expected" \
    "files they compare with and pass. Unset it; to update the files after a deliberate change, run" \
    "ctest with it on a developer's machine and review the diff (tests/README.md)." >&2
  exit 2
fi

jobs=${JOBS:-$(nproc)}
results=()
passed=0
failed=0

# stage NAME COMMAND...: runs the command, records and prints its result.
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "=== $name: $*"
  "$@" || rc=$?
  local line
  if ((rc == 0)); then
    line="stage $name: passed ($((SECONDS - start)) s)"
    passed=$((passed + 1))
  else
    line="stage $name: FAILED with exit code $rc ($((SECONDS - start)) s)"
    failed=$((failed + 1))
  fi
  echo "=== $line"
  results+=("$line")
  return "$rc"
}

# preset NAME: configure, build and test one of the CMake presets.
preset() {
  cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs" && ctest --preset "$1" -j "$jobs"
}

summary() {
  echo
  printf '%s\n' "${results[@]}"
  echo "$passed passed, $failed failed"
  ((failed == 0))
}

if ! stage deps bash scripts/install-deps.sh; then
  summary
  exit 1
fi
stage host preset host
stage lint bash scripts/lint.sh
stage asan preset asan
stage firmware preset firmware
stage firmware-print preset firmware-print
stage e2e bash e2e/run.sh
stage fuzz bash tests/fuzz/ci.sh
summary
