# Hardening: the unit suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the runner under valgrind, and the fuzzers for a bounded time.
# OMBRIX_FUZZ_SECONDS sets the line fuzzer's time (default 60),
# OMBRIX_CMDLINE_FUZZ_SECONDS the argument splitter's (default 20).
set -euo pipefail
cd "$(dirname "$0")/../.."

# The whole suite of the asan build, the tests labelled x11 included: on
# scripts/test's X server (DISPLAY) they run once more, on purpose, because
# only here do the sanitizers watch the X11 backend (property lists, the
# keyboard map, the forked launcher) inside ombrix-run and ombrix-host. The
# simulated desktop of the unit tests never reaches that code. Without
# DISPLAY they skip.
echo "--- the asan build's tests under ASan and UBSan (asan preset)"
cmake --workflow --preset asan

# The Wayland backend under the sanitizers too: the tests labelled wayland
# of the same build, each against a headless sway of its own.
echo "--- the asan build's Wayland tests under ASan and UBSan"
env -u DISPLAY OMBRIX_TEST_WAYLAND=1 ctest --test-dir build/asan -L wayland --output-on-failure \
  --no-tests=error

echo "--- ombrix-run under valgrind"
cmake --preset dev >/dev/null
cmake --build --preset dev --target ombrix-run
run=build/dev/runner/ombrix-run
vg=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
expect() { # STATUS ARGS...: the runner under valgrind exits with STATUS
  local want=$1 status=0
  shift
  "${vg[@]}" "$run" "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  if [[ $status != "$want" ]]; then
    echo "valgrind: ombrix-run $* exited with $status, not $want" >&2
    cat "$tmp/err" >&2
    return 1
  fi
  echo "clean: ombrix-run $* (exit $status)"
}
# Each example with the windows its FIND lines look for, appearing at 150 ms.
for script in examples/*.ombrix; do
  windows=()
  while IFS= read -r title; do
    windows+=(--window "$title@150")
  done < <(sed -n 's/^FIND TITLE(\([^)]*\)).*/\1/p' "$script")
  expect 0 --dry-run --trace "${windows[@]}" "$script"
done
printf 'WAIT 1\nTYPE a\0b\n' >"$tmp/nul.ombrix"
expect 2 --dry-run "$tmp/missing.ombrix"
expect 2 --dry-run "$tmp"
expect 2 --dry-run "$tmp/nul.ombrix"
expect 1 --dry-run examples/letter.ombrix

echo "--- fuzzers (fuzz preset)"
cmake --workflow --preset fuzz
out=build/fuzz/run
rm -rf "$out/findings" "$out/seeds"
mkdir -p "$out/findings"
python3 fuzz/make_seeds.py . "$out/seeds/line"
mkdir -p "$out/seeds/cmdline"
i=0
for param in '-T "Ombrix notes" -e tee /tmp/ombrix-notes.txt' 'a\"b "c d" e""f' \
  '"a ""b"" c" \\\" x' '  a  b	c '; do
  printf '\0%s' "$param" >"$out/seeds/cmdline/$((i += 1))"
done

# fuzz NAME SECONDS: runs build/fuzz/ombrix_NAME_fuzzer on its corpus and
# seeds; fails on any finding, printing where the input is kept.
fuzz() {
  local name=$1 seconds=$2 status=0 findings f
  mkdir -p "$out/corpus/$name"
  "build/fuzz/ombrix_${name}_fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=20 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/findings/$name-" \
    "$out/corpus/$name" "$out/seeds/$name" >"$out/$name.log" 2>&1 || status=$?
  echo "$name fuzzer:"
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$out/$name.log" || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$out/$name.log" || true
  findings=$(find "$out/findings" -type f -name "$name-*" ! -name "$name-slow-unit-*")
  if ((status != 0)) || [[ -n $findings ]]; then
    tail -n 60 "$out/$name.log"
    for f in $findings; do
      echo "finding kept in $f:"
      od -A x -t x1z -v "$f" | head -n 64
    done
    echo "the $name fuzzer failed (exit $status); its log is $out/$name.log" >&2
    return 1
  fi
  echo "$name fuzzer: no finding"
}
fuzz line "${OMBRIX_FUZZ_SECONDS:-60}"
fuzz cmdline "${OMBRIX_CMDLINE_FUZZ_SECONDS:-20}"

echo "--- what the corpora cover of the library (llvm-cov)"
rm -f "$out"/*.profraw
objects=()
for name in line cmdline; do
  LLVM_PROFILE_FILE="$out/replay-$name-%p.profraw" "build/fuzz/ombrix_${name}_fuzzer_coverage" \
    -runs=0 "$out/corpus/$name" "$out/seeds/$name" >"$out/replay-$name.log" 2>&1
  objects+=(-object "build/fuzz/ombrix_${name}_fuzzer_coverage")
done
llvm-profdata-14 merge -sparse -o "$out/replay.profdata" "$out"/replay-*.profraw
# Left out: the fuzzers, the header, and the platform files no script line
# reaches on the simulated desktop.
llvm-cov-14 report "${objects[@]}" -instr-profile="$out/replay.profdata" \
  -ignore-filename-regex='fuzz/|include/|platform/(none|tracechannel)\.cpp' \
  -show-region-summary=false -show-branch-summary=false | sed "s|$PWD/||"
