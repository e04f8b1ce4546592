#!/usr/bin/env bash
# What the rate limiter and the metrics cost: GET /api/health and comment POSTs (spread over 64
# documents) against one Release build in four set-ups, taken in turns for ROUNDS rounds so
# that all see the same machine load:
#
#   plain     -comment-rate 0, no metrics listener (the baseline)
#   limited   a comment rate too high to refuse anything: every POST takes a token, one bucket
#   spread    the same, each POST from another address (X-Forwarded-For, 127.0.0.1 trusted):
#             a new bucket per request
#   metrics   -metrics-addr set, -comment-rate 0
#
#   bench/public.sh                      # builds build/bench-public unless PELLOR_BIN is given
#   ROUNDS=5 DURATION=5s bench/public.sh
#
# The data root is on /dev/shm, so that the POSTs' fsyncs do not drown the CPU cost in disk
# time. The server runs on SERVER_CPUS and wrk on WRK_CPUS (taskset), so that neither takes the
# other's cores. Prints requests/s per set-up and round, then the medians and their ratios to
# plain.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/bench-public}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-3s}
ROUNDS=${ROUNDS:-5}
SERVER_CPUS=${SERVER_CPUS:-0-3}
WRK_CPUS=${WRK_CPUS:-4-7}

if [[ -z "${PELLOR_BIN:-}" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF -DPELLOR_BENCH=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-6}" --target pellor >/dev/null
  PELLOR_BIN=$BUILD_DIR/pellor
fi

work=$(mktemp -d /dev/shm/pellor-public-bench.XXXXXX)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

declare -A flags=(
  [plain]="-comment-rate 0"
  [limited]="-comment-rate 1000000000/s,burst=1000000000"
  [spread]="-comment-rate 1000000000/s,burst=1000000000 -trusted-proxies 127.0.0.1"
  [metrics]="-comment-rate 0 -metrics-addr 127.0.0.1:0"
)
setups=(plain limited spread metrics)

# One wrk run against a fresh server of `setup`; prints requests/s.
measure() {  # setup what
  local setup=$1 what=$2 port root
  port=$(free_port)
  root="$work/$setup"
  rm -rf "$root"
  mkdir -p "$root/docs" "$root/comments"
  for i in $(seq 0 63); do printf '# Spread %s\n' "$i" >"$root/docs/bench-spread-$i.md"; done
  # shellcheck disable=SC2086  # the flags are words
  taskset -c "$SERVER_CPUS" "$PELLOR_BIN" -addr "127.0.0.1:$port" -data "$root" -log-level error -save-rate 0 ${flags[$setup]} \
    >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/api/health" && break; sleep 0.05; done
  local script=()
  case "$what" in
    health) script=() ;;
    post) script=(-s bench/post-comments-spread.lua) ;;
  esac
  [[ "$setup" == spread && "$what" == post ]] && script=(-s bench/xff-comments.lua)
  local url="http://127.0.0.1:$port/api/health"
  [[ "$what" == post ]] && url="http://127.0.0.1:$port"
  taskset -c "$WRK_CPUS" wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" "${script[@]}" "$url" | awk '/^Requests\/sec/ {print $2}'
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

results="$work/results"
: >"$results"
for round in $(seq "$ROUNDS"); do
  for what in health post; do
    for setup in "${setups[@]}"; do
      [[ "$what" == health && "$setup" == spread ]] && continue  # no POSTs, no buckets
      rps=$(measure "$setup" "$what")
      printf 'round %s %-6s %-8s %10.0f req/s\n' "$round" "$what" "$setup" "$rps"
      echo "$what $setup $rps" >>"$results"
    done
  done
done

python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    what, setup, rps = line.split()
    rows.setdefault((what, setup), []).append(float(rps))
print("\nmedians (ratio to plain):")
for what in ("health", "post"):
    base = statistics.median(rows[(what, "plain")])
    for setup in ("plain", "limited", "spread", "metrics"):
        if (what, setup) not in rows:
            continue
        m = statistics.median(rows[(what, setup)])
        print(f"  {what:6} {setup:8} {m:10.0f} req/s  {m / base:6.3f}")
PY
