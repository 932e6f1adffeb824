# The benchmarks keep compiling and running: builds the bench presets and
# runs every benchmark briefly (a few hundred characters, one round; under
# Wine a hundred). The figures are printed, never checked; the full run is
# scripts/bench.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset bench >/dev/null
cmake --build --preset bench
skip=wine
if cmake --list-presets 2>/dev/null | grep -q '"bench-win32"'; then
  cmake --preset bench-win32 >/dev/null
  cmake --build --preset bench-win32
  skip=
fi
python3 bench/report.py --build build/bench --rounds 1 --chars 300 --wine-rounds 1 \
  --wine-chars 100 --idle 1000 --min-time 0.01 ${skip:+--skip $skip}
if [[ -e build/bench/bench/ombrix-bench-wlfloor ]]; then
  python3 bench/wayland.py --build build/bench --rounds 1 --load-rounds 1 --chars 300
fi
