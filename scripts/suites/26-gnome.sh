# The GNOME desktop against a real GNOME Shell: the tests labelled gnome,
# which start headless gnome-shell themselves (tests/gnome/gnome-shell.sh,
# as the unprivileged user scripts/setup makes, each with a session bus of
# its own) with the tests' own client and mousepad. No X display: the
# choice must fall on GNOME. Skipped, saying so, only where gnome-shell
# cannot run on this machine at all (a first headless start fails).
set -euo pipefail
cmake --preset dev >/dev/null
cmake --build --preset dev
probe=$(mktemp -d /tmp/ombrix-gnome-probe-XXXXXX)
chmod 755 "$probe"
if ! out=$(tests/gnome/gnome-shell.sh "$probe/shell" us none 2>&1); then
  echo "26-gnome: SKIPPED: gnome-shell cannot run headless on this machine: $out"
  rm -rf "$probe"
  exit 0
fi
for pid in $(cat "$probe/shell/pids"); do kill "$pid" 2>/dev/null || true; done
rm -rf "$probe"
env -u DISPLAY OMBRIX_TEST_GNOME=1 ctest --test-dir build/dev -L gnome --output-on-failure --no-tests=error
