#!/usr/bin/env bash
# Installs what is needed, builds imgsync and the sync benchmark programs (CMake preset
# "bench-sync": RelWithDebInfo, as scripts/ build the product, in build/bench-sync, or in
# IMGSYNC_BENCH_BUILD) and runs the side-by-side timing. Extra arguments go to
# bench_sync.py, e.g.
#   bench/sync/run.sh --scenarios A,C --rounds 7
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps bench
build=${IMGSYNC_BENCH_BUILD:-build/bench-sync}
cmake --preset bench-sync -B "$build" >/dev/null
targets=(imgsync sync_scenario_gen sync_plain_loop sync_codec_tool sync_machine_probe)
# (no grep -q: with pipefail, ninja's broken pipe would read as "not found")
if ninja -C "$build" -t targets all | grep '^sync_sqlcipher_loop:' >/dev/null; then
  targets+=(sync_sqlcipher_loop)
fi
ninja -C "$build" -j 2 "${targets[@]}" >/dev/null
exec python3 bench/sync/bench_sync.py --build "$build" "$@"
