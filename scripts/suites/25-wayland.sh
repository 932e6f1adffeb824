# The Wayland desktop against real compositors: the tests labelled wayland,
# which start headless sway themselves (tests/wayland/sway.sh, as the
# unprivileged user scripts/setup makes) with the tests' own client, foot
# and mousepad. No X display: the choice must fall on Wayland.
set -euo pipefail
cmake --preset dev >/dev/null
cmake --build --preset dev
env -u DISPLAY OMBRIX_TEST_WAYLAND=1 ctest --test-dir build/dev -L wayland --output-on-failure --no-tests=error
