# Sourced by the suites that run Windows programs: makes a Wine prefix.
#
# make_wine_prefix DIR: a Wine prefix in DIR (created if needed), exported as
# WINEPREFIX with Wine's debug output off and its .NET and HTML installers
# skipped, with one wineserver kept running for it (the caller stops it with
# `wineserver -k`) and Wine's background services started here by wineboot.
# Services that a test program started instead would hold the output pipe of
# whatever runs it open (CTest would wait for them). A prefix that is already
# booted is kept. Returns 1, with wineboot's log, if booting fails.
make_wine_prefix() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p || true # exits with 2 when one runs already
  [[ -d $WINEPREFIX/drive_c ]] && return 0
  local log=$WINEPREFIX/wineboot.log
  wineboot --init >"$log" 2>&1 </dev/null || {
    cat "$log" >&2
    return 1
  }
}
