#!/usr/bin/env bash
# Starts a headless GNOME Shell for the GNOME tests and benchmarks:
#   tests/gnome/gnome-shell.sh DIR [LAYOUT] [EXTENSION] [BEFORE]
# DIR gets the shell's home (with the settings: the keyboard layout LAYOUT,
# default us, and Ombrix's extension EXTENSION, a folder, installed and
# enabled; "none" for neither), its runtime directory rt/, its log, and its
# own session bus (and, where the machine has seats but no system bus, a
# second private bus standing in for the system bus, without which the
# shell does not start). BEFORE, if given, is a command run in the session
# just before the shell starts (the way a user installs the extension).
# Prints "SOCKET BUS" once the shell is on its bus (and the extension, if
# installed, too): the Wayland socket as an absolute path and the session
# bus's address; DIR/pids gets the process ids to stop. As root it runs as
# the unprivileged user OMBRIX_GNOME_USER (default ombrix-gnome, made by
# scripts/setup); root's clients reach its socket and its bus.
set -euo pipefail
dir=$1
layout=${2:-us}
extension=${3:-$(cd "$(dirname "$0")/../.." && pwd)/gnome/ombrix@ombrix.org}
before=${4:-}
uuid=ombrix@ombrix.org
mkdir -p "$dir/rt" "$dir/home/.local/share/gnome-shell/extensions"
chmod 755 "$dir" "$dir/home"
if [[ $extension != none ]]; then
  rm -rf "${dir:?}/home/.local/share/gnome-shell/extensions/$uuid"
  cp -r "$extension" "$dir/home/.local/share/gnome-shell/extensions/$uuid"
fi
# The session bus admits the user's own processes and root (the tests).
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
CONF
sed -e "s|$dir/bus|$dir/system-bus|" -e 's|<type>session|<type>system-standin|' \
  -e 's|<standard_session_servicedirs/>||' "$dir/bus.conf" >"$dir/system-bus.conf"
# What runs inside the session: the settings first (the shell reads them
# once at start), then the shell.
cat >"$dir/session.sh" <<SESSION
#!/bin/sh
set -e
if [ -d /run/systemd/seats ] && [ ! -S /run/dbus/system_bus_socket ]; then
  dbus-daemon --config-file="$dir/system-bus.conf" --fork --nopidfile --print-pid=1 >"$dir/system-bus.pid"
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/system-bus
fi
gsettings set org.gnome.desktop.input-sources sources "[('xkb', '$layout')]"
$([[ $extension != none ]] && echo "gsettings set org.gnome.shell enabled-extensions \"['$uuid']\"")
$before
gsettings set org.gnome.desktop.interface enable-animations false
exec gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x1024 --wayland-display ombrix-gnome
SESSION
chmod 755 "$dir/session.sh"
chmod 644 "$dir/bus.conf" "$dir/system-bus.conf"
run=()
if [[ $(id -u) -eq 0 ]]; then
  user=${OMBRIX_GNOME_USER:-ombrix-gnome}
  id "$user" >/dev/null 2>&1 || { echo "gnome-shell.sh: no user $user (run scripts/setup)" >&2; exit 1; }
  chown -R "$user" "$dir/rt" "$dir/home"
  chown "$user" "$dir"
  run=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups)
fi
chmod 700 "$dir/rt"
"${run[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir/home" XDG_RUNTIME_DIR="$dir/rt" \
  XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland LANG=C.UTF-8 \
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --print-address=1 \
  >"$dir/bus.address" 2>"$dir/bus.log" </dev/null &
pid=$!
for _ in $(seq 100); do
  [[ -S $dir/bus ]] && break
  sleep 0.05
done
[[ -S $dir/bus ]] || { echo "gnome-shell.sh: no session bus" >&2; kill "$pid"; exit 1; }
bus=unix:path=$dir/bus
"${run[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir/home" XDG_RUNTIME_DIR="$dir/rt" \
  XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland LANG=C.UTF-8 DBUS_SESSION_BUS_ADDRESS="$bus" \
  "$dir/session.sh" >"$dir/gnome-shell.log" 2>&1 </dev/null &
shell=$!
echo "$shell $pid" >"$dir/pids"
socket=$dir/rt/ombrix-gnome
for _ in $(seq 400); do
  [[ -S $socket ]] && break
  kill -0 "$shell" 2>/dev/null || { echo "gnome-shell.sh: gnome-shell ended: $(tail -n 3 "$dir/gnome-shell.log")" >&2; kill "$pid"; exit 1; }
  sleep 0.05
done
[[ -S $socket ]] || { echo "gnome-shell.sh: no socket after 20 s" >&2; kill "$shell" "$pid"; exit 1; }
[[ -f $dir/system-bus.pid ]] && echo "$(cat "$dir/system-bus.pid")" >>"$dir/pids"
names=(org.gnome.Shell org.gnome.Mutter.RemoteDesktop)
[[ $extension != none || -n $before ]] && names+=(org.ombrix.Shell)
for name in "${names[@]}"; do
  for _ in $(seq 600); do
    DBUS_SESSION_BUS_ADDRESS=$bus gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.GetNameOwner "$name" >/dev/null 2>&1 && break
    kill -0 "$shell" 2>/dev/null || break
    sleep 0.05
  done
done
echo "$socket $bus"
