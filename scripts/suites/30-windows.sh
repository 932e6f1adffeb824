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
