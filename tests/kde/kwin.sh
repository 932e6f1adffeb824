#!/usr/bin/env bash
# Starts a headless KWin for the KDE tests and benchmarks:
#   tests/kde/kwin.sh DIR [LAYOUT] [HELPER]
# DIR gets KWin's home (home/, with the keyboard layout LAYOUT in kxkbrc if
# given, and, when HELPER is given, the .desktop file that admits the
# program HELPER to fake input and window management), the log and the
# runtime directory rt/, with a session bus of its own (dbus-run-session).
# Prints "SOCKET PID USER": the socket as an absolute path (for
# WAYLAND_DISPLAY), KWin's process id, and the user it runs as.
# Debian's /usr/bin/kwin_wayland carries cap_sys_resource, which a
# container without that capability refuses to run ("Operation not
# permitted"): a copy without it runs instead, under the same name. As root
# KWin runs as the unprivileged user OMBRIX_KDE_USER (default ombrix-kde,
# made by scripts/setup); its clients must run as that user too, since KWin
# reads a client's executable from /proc.
set -euo pipefail
dir=$1
layout=${2:-}
helper=${3:-}
mkdir -p "$dir/rt" "$dir/home/.config" "$dir/home/.local/share/applications"
chmod 755 "$dir"
cp /usr/bin/kwin_wayland "$dir/kwin_wayland" # without the file capability
if [[ -n $layout ]]; then
  printf '[Layout]\nLayoutList=%s\nUse=true\n' "$layout" >"$dir/home/.config/kxkbrc"
fi
if [[ -n $helper ]]; then
  {
    echo "[Desktop Entry]"
    echo "Type=Application"
    echo "Name=Ombrix KDE helper"
    echo "Exec=$helper"
    echo "NoDisplay=true"
    echo "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management"
  } >"$dir/home/.local/share/applications/ombrix-kde-helper.desktop"
fi
run=()
user=$(id -un)
if [[ $(id -u) -eq 0 ]]; then
  user=${OMBRIX_KDE_USER:-ombrix-kde}
  id "$user" >/dev/null 2>&1 || { echo "kwin.sh: no user $user (run scripts/setup)" >&2; exit 1; }
  chown -R "$user" "$dir/rt" "$dir/home"
  run=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups)
fi
chmod 700 "$dir/rt"
socket=ombrix-kwin-$$
"${run[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir/home" XDG_RUNTIME_DIR="$dir/rt" \
  KWIN_COMPOSE=Q \
  dbus-run-session -- sh -c 'echo $$ >"$1/rt/kwin.pid"; shift; exec "$@"' sh "$dir" \
  "$dir/kwin_wayland" --virtual --width 1280 --height 1024 --socket "$socket" --no-lockscreen \
  >"$dir/kwin.log" 2>&1 </dev/null &
for _ in $(seq 200); do
  [[ -S $dir/rt/$socket && -s $dir/rt/kwin.pid ]] && break
  kill -0 $! 2>/dev/null || { echo "kwin.sh: kwin_wayland ended: $(tail -n 3 "$dir/kwin.log")" >&2; exit 1; }
  sleep 0.05
done
[[ -S $dir/rt/$socket ]] || { echo "kwin.sh: no socket after 10 s" >&2; kill $!; exit 1; }
echo "$dir/rt/$socket $(cat "$dir/rt/kwin.pid") $user"
