#!/usr/bin/env bash
# Installing and embedding: installs a release build into a temporary prefix,
# checks what lands there, moves the tree and builds a C consumer against it
# through the CMake package and through pkg-config, and runs the Python ctypes
# host (examples/host.py) against the shared library, on the X server of
# DISPLAY against a real X client.
set -euo pipefail
cd "$(dirname "$0")/../.."

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n ${WINEPREFIX:-} ]] && wineserver -k 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "package: FAIL: $*" >&2
  exit 1
}
pass() { echo "package: ok: $*"; }

version=$(sed -n 's/^project(Ombrix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || fail "no project version in CMakeLists.txt"

cmake --preset package >/dev/null
cmake --build --preset package >/dev/null
build=build/package

# --- cmake --install into a temporary prefix --------------------------------
cmake --install $build --prefix "$tmp/stage" >/dev/null
libdir=$(sed -n 's/^libdir=\${prefix}\///p' "$tmp/stage"/lib*/pkgconfig/ombrix.pc 2>/dev/null || true)
[[ -n $libdir ]] || fail "no ombrix.pc under lib*/pkgconfig"
for f in include/ombrix.h bin/ombrix-run "$libdir/libombrix.so" "$libdir/libombrix.so.0" \
  "$libdir/libombrix.a" "$libdir/cmake/Ombrix/OmbrixConfig.cmake" \
  "$libdir/cmake/Ombrix/OmbrixConfigVersion.cmake" share/man/man1/ombrix-run.1 \
  share/doc/Ombrix/README.md share/doc/Ombrix/examples/letter.ombrix share/doc/Ombrix/examples/xterm.ombrix \
  share/doc/Ombrix/examples/host.py; do
  [[ -e $tmp/stage/$f ]] || fail "not installed: $f"
done
# The KDE desktop's helper and the .desktop file naming its installed path.
if grep -q '^OMBRIX_PLASMA_PROTOCOLS_DIR:PATH=/' $build/CMakeCache.txt; then
  [[ -x $tmp/stage/libexec/ombrix-kde-helper ]] || fail "not installed: libexec/ombrix-kde-helper"
  installPrefix=$(sed -n "s/^CMAKE_INSTALL_PREFIX:PATH=//p" $build/CMakeCache.txt)
  grep -qx "Exec=$installPrefix/libexec/ombrix-kde-helper" "$tmp/stage/share/applications/ombrix-kde-helper.desktop" ||
    fail "share/applications/ombrix-kde-helper.desktop does not name $installPrefix/libexec/ombrix-kde-helper"
fi
if grep -q '^DBUS_FOUND:INTERNAL=1' $build/CMakeCache.txt; then # a build with the GNOME desktop
  for f in metadata.json extension.js; do
    cmp -s "gnome/ombrix@ombrix.org/$f" "$tmp/stage/share/gnome-shell/extensions/ombrix@ombrix.org/$f" ||
      fail "not installed: the GNOME Shell extension's $f"
  done
fi
pass "install tree"

run="$tmp/stage/bin/ombrix-run"
[[ $("$run" --version) == "ombrix-run $version" ]] || fail "ombrix-run --version: $("$run" --version)"
"$run" --dry-run --window "Untitled - Editor@150" "$tmp/stage/share/doc/Ombrix/examples/letter.ombrix" \
  >"$tmp/letter.log" || fail "installed runner on the installed example"
[[ $(tail -n 1 "$tmp/letter.log") == "result 0x00000000" ]] || fail "letter dry run: $(tail -n 1 "$tmp/letter.log")"
pass "installed ombrix-run $version runs the installed example"

so="$tmp/stage/$libdir/libombrix.so"
readelf -d "$so" | grep -q 'SONAME.*\[libombrix\.so\.0\]' || fail "libombrix.so has no SONAME libombrix.so.0"
exports=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TDBRW]$/ {print $3}')
[[ $exports == ombrixText ]] || fail "libombrix.so exports: $exports"
pass "libombrix.so.0 exports ombrixText only"

# --- the manual page ----------------------------------------------------------
man1="$tmp/stage/share/man/man1/ombrix-run.1"
warnings=$(groff -man -Tutf8 -ww -z "$man1" 2>&1)
[[ -z $warnings ]] || fail "ombrix-run.1: $warnings"
grep -q "^\.TH OMBRIX-RUN 1 .*Ombrix $version" "$man1" || fail "ombrix-run.1 does not carry the version $version"
options_of() { grep -oE -- '--[a-z][a-z-]*' | sort -u; }
help_options=$("$run" --help | options_of)
man_options=$(MANWIDTH=200 man -l "$man1" 2>/dev/null | options_of)
[[ $help_options == "$man_options" ]] ||
  fail "options of --help and of the manual page differ:"$'\n'"$(diff <(echo "$help_options") <(echo "$man_options"))"
pass "manual page: no roff warnings, same options as --help"

# --- consumers, after moving the tree: both ways are relocatable ------------
mv "$tmp/stage" "$tmp/moved"
prefix="$tmp/moved"
cmake -S tests/consumer -B "$tmp/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
"$tmp/consumer/consumer_shared" >/dev/null || fail "CMake consumer of Ombrix::ombrix"
"$tmp/consumer/consumer_static" >/dev/null || fail "CMake consumer of Ombrix::ombrix_static"
readelf -d "$tmp/consumer/consumer_shared" | grep -q 'NEEDED.*libombrix\.so\.0' ||
  fail "Ombrix::ombrix does not link libombrix.so.0"
readelf -d "$tmp/consumer/consumer_static" | grep -q 'NEEDED.*libombrix' &&
  fail "Ombrix::ombrix_static links the shared library"
pass "find_package(Ombrix): Ombrix::ombrix and Ombrix::ombrix_static consumers run"

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[[ $(pkg-config --modversion ombrix) == "$version" ]] || fail "pkg-config --modversion ombrix"
# shellcheck disable=SC2046
cc -o "$tmp/consumer_pc" tests/consumer/consumer.c $(pkg-config --cflags --libs ombrix) \
  -Wl,-rpath,"$(pkg-config --variable=libdir ombrix)"
"$tmp/consumer_pc" >/dev/null || fail "pkg-config consumer"
# The static library's platform dependencies come with --static.
if nm -u "$prefix/$libdir/libombrix.a" | grep -q XOpenDisplay; then
  pkg-config --static --libs ombrix | grep -q -- -lXtst || fail "pkg-config --static misses the X11 libraries"
fi
pass "pkg-config consumer runs"

# --- the Python ctypes host -----------------------------------------------------
host=examples/host.py
lib="$build/libombrix.so"
header_codes=$(sed -n 's/^#define \(RC_[A-Z_]*\) \(0x[0-9A-Fa-f]*\)$/\2 \1/p' include/ombrix.h |
  python3 -c 'import sys; print(sorted((int(c, 16), n) for c, n in (l.split() for l in sys.stdin)))')
host_codes=$(python3 -c "import sys; sys.path.insert(0, 'examples'); import host
print(sorted(host.RESULT_NAMES.items()))")
[[ $header_codes == "$host_codes" ]] || fail "host.py's result names differ from ombrix.h"

# Failing lines: the host reports and stops like ombrix-run does. These lines
# fail while they are read and reach no desktop.
printf '* errors\n\nWAIT 0\rJUMP\nFIND TITEL(x)\nOPEN P(x)\nFIND T(a)T(b)\nJUMP\n' >"$tmp/errors.ombrix"
for mode in "" --keep-going; do
  set +e
  python3 $host --library "$lib" $mode "$tmp/errors.ombrix" 2>"$tmp/host.err"
  host_status=$?
  $build/runner/ombrix-run --dry-run $mode "$tmp/errors.ombrix" >/dev/null 2>"$tmp/run.err"
  run_status=$?
  set -e
  [[ $host_status == 1 && $run_status == 1 ]] || fail "exit status $mode: host $host_status, ombrix-run $run_status"
  diff "$tmp/run.err" "$tmp/host.err" >&2 || fail "host.py $mode reports differently from ombrix-run"
done
[[ $(wc -l <"$tmp/host.err") == 4 ]] || fail "host.py --keep-going: $(cat "$tmp/host.err")"
set +e
python3 $host --library "$tmp/no-such-library.so" "$tmp/errors.ombrix" 2>/dev/null
[[ $? == 2 ]] || fail "host.py with a missing library does not exit with 2"
set -e
pass "host.py maps result codes and stops like ombrix-run"

# The characters of the KeyPress events in a log of xev, as a Python literal.
xev_typed() {
  python3 - "$1" <<'EOF'
import re, sys
text, pressed = "", False
for line in open(sys.argv[1], errors="replace"):
    if line.startswith(("KeyPress event", "KeyRelease event")):
        pressed = line.startswith("KeyPress")
    m = re.search(r"XLookupString gives 1 bytes: \(([0-9a-f]{2})\)", line)
    if m and pressed:
        text += chr(int(m.group(1), 16))
print(repr(text))
EOF
}

# On the X server: FIND a real X client (xev) by its title and TYPE into it.
# Another client holds the focus before, so the keys reach xev only if the
# host passes FIND's handle on as the target of the TYPE line.
host_on_x() {
  local title="Ombrix host test $$" decoy="Ombrix decoy $$" handle typed=""
  stdbuf -oL xev -name "$title" -event keyboard >"$tmp/xev.log" 2>&1 &
  pids+=($!)
  xmessage -title "$decoy" "decoy" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    xdotool search --name "^$decoy\$" >/dev/null 2>&1 && xdotool search --name "^$title\$" >/dev/null 2>&1 && break
    sleep 0.1
  done
  xdotool windowfocus --sync "$(xdotool search --name "^$decoy\$" | head -n 1)"
  printf '* Finds the key-event window and types into it.\nFIND TITLE(%s)\nTYPEDELAY 5\nTYPE Hello, World!<ENTER>\n' \
    "$title" >"$tmp/x11.ombrix"
  python3 $host --library "$lib" --verbose "$tmp/x11.ombrix" >"$tmp/host.out" ||
    fail "host.py on X: $(cat "$tmp/host.out")"
  handle=$(sed -n 's/^.*:2: result \(0x[0-9A-F]*\)$/\1/p' "$tmp/host.out")
  [[ $((handle)) == $(($(xdotool search --name "^$title\$" | head -n 1))) ]] ||
    fail "FIND returned ${handle:-nothing}, not the window of $title"
  for _ in $(seq 30); do
    typed=$(xev_typed "$tmp/xev.log")
    [[ $typed == "'Hello, World!\\r'" ]] && break
    sleep 0.1
  done
  [[ $typed == "'Hello, World!\\r'" ]] || fail "the X client received $typed"
  pass "host.py on X: FIND's handle $handle passed on, TYPE reached the client"
}
$build/runner/ombrix-run - </dev/null 2>/dev/null ||
  fail "host.py on X needs a build with the X11 desktop and DISPLAY (scripts/test sets it)"
host_on_x

# --- the Windows packages, under Wine -------------------------------------------
# Each ZIP is unpacked and used as a user would: ombrix-run.exe runs an example
# (its dry run must match the Linux runner's, event for event), the version
# resources read back through the version API, and a C consumer links the
# package's CMake targets and an import library made from the shipped .def,
# and runs.
windows_zip() {
  local arch=$1 triplet=$2 dir zip
  cmake --preset "package-$arch" >/dev/null
  cmake --build --preset "package-$arch" >/dev/null
  cpack --preset "package-$arch" >/dev/null
  zip="build/package-$arch/package/Ombrix-$version-$arch.zip"
  [[ -f $zip ]] || fail "no $zip"
  mkdir -p "$tmp/$arch"
  unzip -q "$zip" -d "$tmp/$arch"
  dir="$tmp/$arch/Ombrix-$version-$arch"
  for f in bin/OMBRIX.dll bin/ombrix-run.exe lib/libOMBRIX.dll.a lib/ombrix.def include/ombrix.h \
    README.md examples/letter.ombrix examples/host.py; do
    [[ -f $dir/$f ]] || fail "$arch package lacks $f"
  done
  $triplet-objdump -p "$dir/bin/OMBRIX.dll" | grep -q 'DLL Name: libstdc++' && fail "$arch: OMBRIX.dll needs libstdc++"

  [[ $(wine "$dir/bin/ombrix-run.exe" --version | tr -d '\r') == "ombrix-run $version" ]] ||
    fail "$arch: ombrix-run.exe --version"
  (cd "$dir" && wine bin/ombrix-run.exe --dry-run --window "Untitled - Editor@150" examples/letter.ombrix) |
    tr -d '\r' >"$tmp/letter-$arch.log" || fail "$arch: ombrix-run.exe --dry-run on the example"
  diff "$tmp/letter.log" "$tmp/letter-$arch.log" >&2 || fail "$arch: the dry run differs from Linux's"
  pass "$arch: ombrix-run.exe --dry-run on the packaged example, same log as on Linux"

  $triplet-gcc -Wall -o "$tmp/fileversion-$arch.exe" tests/consumer/fileversion.c -lversion
  for f in OMBRIX.dll ombrix-run.exe; do
    [[ $(wine "$tmp/fileversion-$arch.exe" "$dir/bin/$f" | tr -d '\r') == "Ombrix $version $version $version.0" ]] ||
      fail "$arch: version resource of $f: $(wine "$tmp/fileversion-$arch.exe" "$dir/bin/$f")"
  done
  pass "$arch: OMBRIX.dll and ombrix-run.exe show product Ombrix, version $version"

  # Ombrix::ombrix is OMBRIX.dll with its MinGW import library.
  cmake -S tests/consumer -B "$tmp/consumer-$arch" -G Ninja -DOmbrix_DIR="$dir/lib/cmake/Ombrix" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-${triplet%%-*}.cmake" >/dev/null
  cmake --build "$tmp/consumer-$arch" >/dev/null
  cp "$tmp/consumer-$arch"/consumer_*.exe "$dir/bin/"
  for kind in shared static; do
    [[ $(wine "$dir/bin/consumer_$kind.exe" | tr -d '\r') == "consumer: ok" ]] ||
      fail "$arch: CMake consumer of the $kind library"
  done
  $triplet-dlltool -k -d "$dir/lib/ombrix.def" -l "$tmp/fromdef-$arch.a"
  $triplet-gcc -Wall -o "$dir/bin/consumer-def.exe" tests/consumer/consumer.c -I"$dir/include" "$tmp/fromdef-$arch.a"
  [[ $(wine "$dir/bin/consumer-def.exe" | tr -d '\r') == "consumer: ok" ]] || fail "$arch: consumer of ombrix.def"
  pass "$arch: consumers of Ombrix::ombrix, Ombrix::ombrix_static and ombrix.def run"
}
if cmake --list-presets=package 2>/dev/null | grep -q '"package-win32"'; then
  # A fresh prefix, and one wineserver for the whole suite.
  source scripts/lib/wine.sh
  make_wine_prefix "$tmp/wine" || fail "wineboot could not make a Wine prefix"
  windows_zip win32 i686-w64-mingw32
  windows_zip win64 x86_64-w64-mingw32
else
  echo "package: SKIP: the Windows packages: no Windows build presets"
fi
