#!/usr/bin/env bash
# Starts a headless sway for the Wayland tests and benchmarks:
#   tests/wayland/sway.sh DIR [LAYOUT]
# DIR gets the configuration (one output, no Xwayland unless
# OMBRIX_SWAY_XWAYLAND=1, the keyboard layout LAYOUT if given), the log and
# the runtime directory rt/ of the compositor (with sway's IPC socket, for
# swaymsg -s).
# Prints "SOCKET PID": the compositor's socket as an absolute path (for
# WAYLAND_DISPLAY) and sway's process id. sway refuses to run as root: as
# root it runs as the unprivileged user OMBRIX_SWAY_USER (default
# ombrix-sway, made by scripts/setup); root's clients reach its socket all
# the same.
set -euo pipefail
dir=$1
layout=${2:-}
mkdir -p "$dir/rt"
chmod 755 "$dir"
{
  if [[ ${OMBRIX_SWAY_XWAYLAND:-} == 1 ]]; then echo "xwayland enable"; else echo "xwayland disable"; fi
  echo "output HEADLESS-1 resolution 1280x1024"
  [[ -n $layout ]] && echo "input * xkb_layout $layout"
  echo "default_border none"
} >"$dir/sway.conf"
chmod 644 "$dir/sway.conf"
run=()
if [[ $(id -u) -eq 0 ]]; then
  user=${OMBRIX_SWAY_USER:-ombrix-sway}
  id "$user" >/dev/null 2>&1 || { echo "sway.sh: no user $user (run scripts/setup)" >&2; exit 1; }
  chown "$user" "$dir/rt"
  run=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups)
fi
chmod 700 "$dir/rt"
"${run[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir" XDG_RUNTIME_DIR="$dir/rt" \
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  sway -c "$dir/sway.conf" >"$dir/sway.log" 2>&1 </dev/null &
pid=$!
for _ in $(seq 200); do
  socket=$(find "$dir/rt" -maxdepth 1 -type s -name 'wayland-*' 2>/dev/null | head -n1)
  [[ -n $socket ]] && break
  kill -0 "$pid" 2>/dev/null || { echo "sway.sh: sway ended: $(tail -n 3 "$dir/sway.log")" >&2; exit 1; }
  sleep 0.05
done
[[ -n $socket ]] || { echo "sway.sh: no socket after 10 s" >&2; kill "$pid"; exit 1; }
echo "$socket $pid"
