# The library, the runner and the unit tests on the simulated desktop. The
# tests labelled x11 run in 20-x11, against servers of their own.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset dev
cmake --build --preset dev
ctest --preset dev -LE x11

# The layout of every C++ file is clang-format's (.clang-format).
sources() {
  if git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h'
  else
    find include src runner helper tests bench fuzz -name '*.cpp' -print0 -o -name '*.h' -print0
  fi
}
if ! sources | xargs -0 clang-format --dry-run -Werror; then
  echo "clang-format would change the files above: run clang-format -i on them" >&2
  exit 1
fi
