#!/bin/sh
# Ctrl+C to ombrix-run.exe while its lines hold Ctrl and Shift, in the middle
# of a long WAIT: under Wine a SIGINT to the runner's process is the console's
# Ctrl+C (Wine raises CTRL_C_EVENT in it). The runner must end at once, exit
# with 130 and leave no key down. Usage: interrupt.sh WINE RUNNER HOST_TEST
set -u
wine=$1 runner=$2 host=$3
dir=$(mktemp -d /tmp/ombrix-interrupt.XXXXXX)
trap 'rm -rf "$dir"' EXIT
printf 'TYPE <CTRL<SHIFT\nWAIT 30000\nTYPE never\n' >"$dir/held.ombrix"

keys_down() { "$wine" "$host" --keys-down </dev/null 2>/dev/null; }

"$wine" "$runner" "$dir/held.ombrix" </dev/null >"$dir/out" 2>&1 &
pid=$!
start=$(date +%s)
# Bounded: the runner starts, presses both keys and goes into its WAIT.
held=0
for _ in $(seq 100); do
  if keys_down | grep -q 'key 0x11' && keys_down | grep -q 'key 0x10'; then
    held=1
    break
  fi
  sleep 0.1
done
if [ $held != 1 ]; then
  echo "FAIL: Ctrl and Shift were never down"
  kill "$pid" 2>/dev/null
  exit 1
fi
# The Windows process: for a 32-bit program the process that `wine` became,
# for a 64-bit one a process the loader started, which it waits for (and
# passes its exit status on). Found by the script's path, which is this
# test's own.
target=$(pgrep -f "$dir/held.ombrix" | grep -vx "$pid" | head -n 1)
kill -INT "${target:-$pid}"
wait "$pid"
status=$?
took=$(($(date +%s) - start))
fail=0
[ $status = 130 ] || { echo "FAIL: exit status $status, not 130"; fail=1; }
[ $took -lt 20 ] || { echo "FAIL: the runner took $took s: the WAIT was not cut short"; fail=1; }
down=$(keys_down)
[ -z "$down" ] || { echo "FAIL: keys still down afterwards: $down"; fail=1; }
[ -s "$dir/out" ] && { echo "runner output:"; cat "$dir/out"; }
[ $fail = 0 ] && echo "ok: exit status 130 after $took s, no key down"
exit $fail
