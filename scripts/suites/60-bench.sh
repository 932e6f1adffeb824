# The benchmarks keep compiling and running: builds the bench preset and runs
# every benchmark briefly (a few hundred characters, one round). The figures
# are printed, never checked; the full run is scripts/bench.
set -e
cmake --preset bench >/dev/null
cmake --build --preset bench
python3 bench/report.py --build build/bench --rounds 1 --chars 300 --idle 1000 --min-time 0.01
