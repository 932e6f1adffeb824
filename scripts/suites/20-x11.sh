# The X11 desktop against real X servers: the tests labelled x11, once on a
# bare X server and once under the openbox window manager, each on an Xvfb
# of its own so that no other suite's windows are in the way.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/xvfb.sh
unset WAYLAND_DISPLAY # the choice must fall on X11 even inside a Wayland session

cmake --preset dev >/dev/null
cmake --build --preset dev

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

echo "--- bare X server"
start_xvfb
pids+=("$xvfb_pid")
display=$xvfb_display
DISPLAY=$display ctest --test-dir build/dev -L x11 --output-on-failure --no-tests=error

echo "--- under openbox"
start_xvfb
pids+=("$xvfb_pid")
display=$xvfb_display
DISPLAY=$display openbox >/tmp/ombrix-openbox.log 2>&1 &
pids+=($!)
wm_pid=$!
for _ in $(seq 100); do
  [[ $(DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null) == *"window id"* ]] && break
  sleep 0.1
done
echo "openbox on $display: $(DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK)"
# OMBRIX_TEST_WM_PID: the tests measure the window manager's CPU time.
DISPLAY=$display OMBRIX_TEST_WM=openbox OMBRIX_TEST_WM_PID=$wm_pid ctest --test-dir build/dev -L x11 --output-on-failure --no-tests=error
