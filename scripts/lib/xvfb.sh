# Sourced by scripts/test, scripts/bench and the suites: starts a virtual X
# server and checks that it came up.
#
# start_xvfb [LOG]: starts Xvfb on a display number it picks itself
# (-displayfd: no scanning for free numbers, no race with other servers
# starting at the same time), waits until it takes connections, and sets
# xvfb_display (":N") and xvfb_pid. The caller stops it (kill "$xvfb_pid").
# Returns 1, with a message and the server's log, if it did not come up.
start_xvfb() {
  local log=${1:-/dev/null} number
  number=$(mktemp)
  xvfb_display= xvfb_pid=
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number" >"$log" 2>&1 &
  xvfb_pid=$!
  # Xvfb writes the number once it listens; generous bound for a slow machine.
  for _ in $(seq 300); do
    [[ -s $number ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  xvfb_display=":$(head -n 1 "$number")"
  rm -f "$number"
  if [[ $xvfb_display == ":" ]] || ! xdpyinfo -display "$xvfb_display" >/dev/null 2>&1; then
    echo "Xvfb did not come up (display '${xvfb_display#:}')" >&2
    [[ -f $log ]] && tail -n 20 "$log" >&2
    kill "$xvfb_pid" 2>/dev/null || true
    xvfb_display= xvfb_pid=
    return 1
  fi
}
