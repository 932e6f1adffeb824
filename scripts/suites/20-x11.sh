# The X11 desktop against real X servers: the tests labelled x11, once on a
# bare X server and once under the openbox window manager, each on an Xvfb
# of its own so that no other suite's windows are in the way.
set -euo pipefail
unset WAYLAND_DISPLAY # the choice must fall on X11 even inside a Wayland session
cmake --preset dev >/dev/null
cmake --build --preset dev

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# An Xvfb on a display number it picks itself (-displayfd: no race with
# other servers starting at the same time).
start_xvfb() {
  local number
  number=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $number ]] && break; sleep 0.1; done
  display=":$(head -n1 "$number")"
  rm -f "$number"
  [[ $display != ":" ]] || { echo "20-x11: Xvfb did not start" >&2; return 1; }
}

echo "--- bare X server"
start_xvfb
DISPLAY=$display ctest --test-dir build/dev -L x11 --output-on-failure --no-tests=error

echo "--- under openbox"
start_xvfb
DISPLAY=$display openbox >/tmp/ombrix-openbox.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [[ $(DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null) == *"window id"* ]] && break
  sleep 0.1
done
echo "openbox on $display: $(DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK)"
DISPLAY=$display OMBRIX_TEST_WM=openbox ctest --test-dir build/dev -L x11 --output-on-failure --no-tests=error
