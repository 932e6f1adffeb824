# Hardening: the unit suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the runner under valgrind, and the line fuzzer for a bounded time.
# OMBRIX_FUZZ_SECONDS sets the fuzzing time (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."

echo "--- unit suite under ASan and UBSan (asan preset)"
cmake --workflow --preset asan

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
for script in examples/*.ombrix; do
  expect 0 --dry-run --trace --window "Untitled - Editor@150" "$script"
done
printf 'WAIT 1\nTYPE a\0b\n' >"$tmp/nul.ombrix"
expect 2 --dry-run "$tmp/missing.ombrix"
expect 2 --dry-run "$tmp"
expect 2 --dry-run "$tmp/nul.ombrix"
expect 1 --dry-run examples/letter.ombrix

echo "--- line fuzzer (fuzz preset)"
cmake --workflow --preset fuzz
out=build/fuzz/run
rm -rf "$out/findings" "$out/seeds"
mkdir -p "$out/corpus" "$out/findings"
python3 fuzz/make_seeds.py . "$out/seeds"
status=0
build/fuzz/ombrix_line_fuzzer -max_total_time="${OMBRIX_FUZZ_SECONDS:-60}" -max_len=8192 \
  -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/findings/" \
  "$out/corpus" "$out/seeds" >"$out/fuzz.log" 2>&1 || status=$?
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$out/fuzz.log" || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$out/fuzz.log" || true
findings=$(find "$out/findings" -type f ! -name 'slow-unit-*')
if ((status != 0)) || [[ -n $findings ]]; then
  tail -n 60 "$out/fuzz.log"
  for f in $findings; do
    echo "finding kept in $f:"
    od -A x -t x1z -v "$f" | head -n 64
  done
  echo "the fuzzer failed (exit $status); its log is $out/fuzz.log" >&2
  exit 1
fi
echo "fuzzing: no finding"

echo "--- what the corpus covers of the library (llvm-cov)"
rm -f "$out"/*.profraw
LLVM_PROFILE_FILE="$out/replay-%p.profraw" build/fuzz/ombrix_line_fuzzer_coverage -runs=0 \
  "$out/corpus" "$out/seeds" >"$out/replay.log" 2>&1
llvm-profdata-14 merge -sparse -o "$out/replay.profdata" "$out"/replay-*.profraw
llvm-cov-14 report build/fuzz/ombrix_line_fuzzer_coverage -instr-profile="$out/replay.profdata" \
  -ignore-filename-regex='fuzz/|include/' -show-region-summary=false -show-branch-summary=false |
  sed "s|$PWD/||"
