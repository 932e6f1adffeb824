# The Windows build: OMBRIX.dll and ombrix-run.exe for 32-bit and 64-bit
# Windows, cross-compiled with MinGW-w64, their tests run under Wine on the
# virtual X server that scripts/test started (DISPLAY), in a fresh Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [[ -z ${DISPLAY:-} ]]; then
  echo "30-windows: no DISPLAY; run it through scripts/test, which starts a virtual X server" >&2
  exit 1
fi

prefix=$(mktemp -d /tmp/ombrix-wine.XXXXXX)
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

echo "30-windows: preparing a Wine prefix in $prefix"
# One wineserver, and one set of Wine's background services, for the whole suite.
source scripts/lib/wine.sh
make_wine_prefix "$prefix"

for preset in win32 win64; do
  cmake --workflow --preset "$preset"
done

# A host with a double-byte ANSI code page: Wine takes 932 from a Japanese
# locale name (the locale need not be installed).
for preset in win32 win64; do
  LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 ctest --preset "$preset" -R '^Host\.TextInTheHostsCodePage$'
done

# The typing tests again on a German and a French X keymap, set before the
# Wine programs of the run start (Wine's keys follow the X keymap of the
# moment a program starts). A client of our own stays connected meanwhile:
# a server left without clients resets, and with it the keymap.
# The keymap found is put back afterwards: its names, and its keys exactly.
xprop -root -spy _XKB_RULES_NAMES >/dev/null 2>&1 &
keymap_holder=$!
found_names=$(setxkbmap -query)
xkbcomp -xkb "$DISPLAY" "$prefix/found-keymap.xkb" 2>/dev/null
found() { awk -v key="$1:" '$1 == key { print $2 }' <<<"$found_names"; }
restore_keymap() {
  setxkbmap -rules "$(found rules)" -model "$(found model)" -layout "$(found layout)" \
    -variant "$(found variant)" -option "" -option "$(found options)" || true
  xkbcomp -w 0 "$prefix/found-keymap.xkb" "$DISPLAY" 2>/dev/null || true
  kill "$keymap_holder" 2>/dev/null || true
  cleanup
}
trap restore_keymap EXIT
for keymap in de fr; do
  echo "30-windows: typing on the $keymap keymap"
  setxkbmap "$keymap"
  for preset in win32 win64; do
    OMBRIX_TEST_KEYMAP=$keymap ctest --preset "$preset" -R '^Layout\.'
  done
done
