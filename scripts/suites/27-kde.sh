# The KDE desktop against a real KWin: the tests labelled kde, which start
# headless kwin_wayland themselves (tests/kde/kwin.sh, as the unprivileged
# user scripts/setup makes, with a session bus of its own) with the Wayland
# tests' client and mousepad. No X display: the choice must fall on KDE.
set -euo pipefail
cmake --preset dev >/dev/null
cmake --build --preset dev
env -u DISPLAY OMBRIX_TEST_KDE=1 ctest --test-dir build/dev -L kde --output-on-failure --no-tests=error
