#!/usr/bin/env bash
# The content search of the real server over generated documents (5,000 of about 4 KB with
# sections for the three audiences, made by search_bench --generate):
#
#   cold build   the start-up build of the index (the "search index ready" record's duration)
#   rss          the server's resident set before the index is built and after, and after load
#   search       GET /api/search under wrk --latency at 16 connections, queries and audiences
#                rotating (bench/search.lua): rate, p50, p99
#   title        GET /api/docs?q=guide, the title search that reads every document's head, at
#                the same connections in the same run, as the measure of the machine's load
#   changed      a document rewritten on disk with a new word, then searched for at once: the
#                time from the start of the write to the answer that finds it (20 times)
#
#   bench/search.sh                                        # builds build/bench unless given
#   PELLOR_BIN=build/bench/pellor SEARCH_BENCH=build/bench/search_bench bench/search.sh
#
# SEARCH_DOCS (5000), CONNECTIONS (16), THREADS (4) and DURATION (10s) change the run;
# KEEP_ROOT=1 leaves the temporary directory in place.
set -euo pipefail
cd "$(dirname "$0")/.."

DOCS=${SEARCH_DOCS:-5000}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-4}
DURATION=${DURATION:-10s}

if [[ -z "${PELLOR_BIN:-}" || -z "${SEARCH_BENCH:-}" ]]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF -DPELLOR_BENCH=ON >/dev/null
  cmake --build build/bench -j "${JOBS:-6}" --target pellor search_bench >/dev/null
  PELLOR_BIN=${PELLOR_BIN:-build/bench/pellor}
  SEARCH_BENCH=${SEARCH_BENCH:-build/bench/search_bench}
fi

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [[ "${KEEP_ROOT:-0}" == 1 ]]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

root=$work/root
mkdir -p "$work/tmp"
"$SEARCH_BENCH" --generate "$root" "$DOCS"
# Files written a moment ago are read twice by the first looks (their times are too recent to
# trust); let them settle as documents on a server usually have.
sleep 2.5

rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }

TMPDIR=$work/tmp "$PELLOR_BIN" -addr 127.0.0.1:0 -data "$root" -log-level debug -log-format json >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q '"pellor listening"' "$work/log" && break; sleep 0.05; done
port=$(sed -n 's/.*"pellor listening","addr":"127.0.0.1:\([0-9]*\)".*/\1/p' "$work/log")
[[ -n "$port" ]] || { echo "pellor did not start:" >&2; cat "$work/log" >&2; exit 1; }
rss_before=$(rss_mb)
for _ in $(seq 1200); do grep -q '"search index ready"' "$work/log" && break; sleep 0.05; done
ready=$(grep '"search index ready"' "$work/log") || { echo "no index:" >&2; tail "$work/log" >&2; exit 1; }
rss_built=$(rss_mb)
index_mb=$(du -sm "$work/tmp" | awk '{print $1}')
base=http://127.0.0.1:$port

run() {  # name, wrk arguments...: prints "name rate p50 p99"
  local name=$1
  shift
  local out
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@")
  local rate p50 p99
  rate=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q 'Non-2xx' <<<"$out"; then echo "$name: answers other than 2xx" >&2; echo "$out" >&2; exit 1; fi
  printf '%-7s %10s req/s   p50 %9s   p99 %9s\n' "$name" "$rate" "$p50" "$p99"
}

wrk -t2 -c"$CONNECTIONS" -d2s -s bench/search.lua "$base" >/dev/null  # warm-up
search=$(run search -s bench/search.lua "$base")
rss_load=$(rss_mb)
title=$(run title "$base/api/docs?q=guide")

# A changed document found by the next search: the write and the search one after the other.
changed=$(python3 - "$root" "$base" <<'PY'
import json, statistics, sys, time, urllib.request
root, base = sys.argv[1], sys.argv[2]
took = []
for k in range(20):
    path = f"{root}/docs/guide-{k * 97}.md"
    text = open(path).read()
    word = f"freshword{k}x"
    t0 = time.perf_counter()
    with open(path, "w") as f:
        f.write(text + f"\n## Deployment\n{word}\n")
    body = json.load(urllib.request.urlopen(f"{base}/api/search?q={word}&audience=operator"))
    took.append((time.perf_counter() - t0) * 1000)
    assert body["count"] == 1, body
print(f"median {statistics.median(took):.1f} ms, max {max(took):.1f} ms")
PY
)

cold=$(sed -n 's/.*"duration_ms":\([0-9.]*\).*/\1/p' <<<"$ready")
sections=$(sed -n 's/.*"sections":\([0-9]*\).*/\1/p' <<<"$ready")
p99=$(awk '{print $7}' <<<"$search")
echo "search over $DOCS documents ($sections sections), $CONNECTIONS connections, $DURATION per run"
echo "cold build      $cold ms (in the server, beside serving)"
echo "rss             $rss_before MB before the index, $rss_built MB once built, $rss_load MB after the search run"
echo "index files     $index_mb MB in TMPDIR (page cache, not the process's memory)"
echo "$search"
echo "$title   (title search, the same run)"
echo "changed         found by the next search: $changed"
echo "budget          p99 $p99 (at most 20ms); the index's heap: search_bench measures it in-process"
