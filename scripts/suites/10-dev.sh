# The library, the runner and the unit tests on the simulated desktop. The
# tests labelled x11 run in 20-x11, against servers of their own.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset dev
cmake --build --preset dev
ctest --preset dev -LE x11
