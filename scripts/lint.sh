#!/usr/bin/env bash
# Lint: clang-format (no changes allowed) over every C++ file of the tree,
# the fault-injection list's anchors against the tree, and clang-tidy with
# the root .clang-tidy over the driver folders, on the compile commands of
# the host build (or of the build directory given as the argument). A stage
# of scripts/test.sh.
set -uo pipefail
cd "$(dirname "$0")/.."

# The driver folders: those the top CMakeLists.txt declares as layers
# (hsti_layer); .clang-tidy's header filter names the same (tests/layers).
mapfile -t DRIVER_DIRS < <(sed -n 's/^hsti_layer(\([a-z0-9_]*\)[ )].*/\1/p' CMakeLists.txt)
if ((${#DRIVER_DIRS[@]} == 0)); then
  echo "lint: no hsti_layer declarations in CMakeLists.txt" >&2
  exit 1
fi
rc=0

mapfile -t all < <(find . -path ./build -prune -o -path ./.git -prune -o \( -name '*.cpp' -o -name '*.c' -o -name '*.h' \) -print |
  sort)
echo "lint: clang-format on ${#all[@]} files"
clang-format --dry-run -Werror "${all[@]}" || rc=1

# The fault-injection list must fit the tree (tests/faults/mutate.py).
echo "lint: the fault list against the tree"
python3 tests/faults/mutate.py --check || rc=1

mapfile -t files < <(find "${DRIVER_DIRS[@]}" -name '*.cpp' -o -name '*.h' | sort)

build=${1:-build/host}
if [[ ! -f $build/compile_commands.json ]]; then
  if [[ $build != build/host ]]; then
    echo "lint: no $build/compile_commands.json" >&2
    exit 1
  fi
  cmake --preset host >/dev/null || exit 1
fi
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep '\.cpp$')
echo "lint: clang-tidy on ${#sources[@]} sources"
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null || rc=1

if ((rc == 0)); then echo "lint: clean"; else echo "lint: FAILED"; fi
exit "$rc"
