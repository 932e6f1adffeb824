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
  rm -rf "$probe" 2>/dev/null || true
  exit 0
fi
pids=$(cat "$probe/shell/pids")
kill $pids 2>/dev/null || true
for _ in $(seq 100); do
  kill -0 $pids 2>/dev/null || break
  sleep 0.1
done
rm -rf "$probe" 2>/dev/null || true # the session's last helpers may still be writing there
env -u DISPLAY OMBRIX_TEST_GNOME=1 ctest --test-dir build/dev -L gnome --output-on-failure --no-tests=error
