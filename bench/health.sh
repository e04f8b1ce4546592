#!/usr/bin/env bash
# Load benchmark of the cheapest endpoint: GET /api/health through the whole chain (CORS,
# request log, recovery, route table, JSON writer) on a Release build.
#
#   bench/health.sh                 # builds build/bench-health unless PELLOR_BIN is given
#   PELLOR_BIN=build/release/pellor bench/health.sh
#
# Prints requests/s, the 99th-percentile latency and the server's peak resident set (VmHWM).
# The request log goes to /dev/null at level warn (LOG_LEVEL=info to include it), so the
# figures measure serving, not logging.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/bench-health}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10s}
LOG_LEVEL=${LOG_LEVEL:-warn}

if [[ -z "${PELLOR_BIN:-}" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF -DPELLOR_BENCH=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-6}" --target pellor >/dev/null
  PELLOR_BIN=$BUILD_DIR/pellor
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
root=$(mktemp -d)
out=$(mktemp)
"$PELLOR_BIN" -addr "127.0.0.1:$port" -data "$root" -log-level "$LOG_LEVEL" >/dev/null 2>&1 &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$root" "$out"
}
trap cleanup EXIT

for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done

wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$port/api/health" | tee "$out"

rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
p99=$(awk '$1 == "99%" {print $2}' "$out")
hwm=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$pid/status")
echo
echo "health: ${rps} req/s, p99 ${p99}, server peak RSS ${hwm} (wrk -t${THREADS} -c${CONNECTIONS} -d${DURATION})"
