# The library, the runner and the unit tests on the simulated desktop.
set -e
cmake --workflow --preset dev
