#!/usr/bin/env bash
# The content search of the real server over generated documents (5,000 of about 4 KB with
# sections for the three audiences, made by search_bench --generate):
#
#   cold build   the start-up build of the index (the "search index ready" record's duration)
#   rss          the server's resident set before the index is built and after, and after load
#   search       GET /api/search under wrk --latency at CONNECTIONS, queries and audiences
#                rotating (bench/search.lua): rate, p50, p99
#   title        GET /api/docs?q=guide, the title search that reads every document's head, at
#                the same connections in the same run, as the measure of the machine's load
#   changed      a document rewritten on disk with a new word: the time from the write to the
#                first search that finds it (20 times)
#   wildcard     64 connections sending the costliest query ("w* " 166 times, 498 bytes;
#                bench/search-wildcard.lua) for WILDCARD_DURATION, and beside them comment POSTs
#                at 4 connections: the peak resident set over the run and a second after it,
#                how the searches were answered, and the POSTs' p99 against the same POSTs alone
#   writers      4 connections saving documents as fast as they are answered (bench/save-docs.lua)
#                for WRITE_DURATION, and beside them the searches of "search" (their p99 against
#                the "search" row) and a probe that saves a document with a new word and searches
#                until it is found (the time from the save's answer, 20 times)
#
#   bench/search.sh                                        # builds build/bench unless given
#   PELLOR_BIN=build/bench/pellor SEARCH_BENCH=build/bench/search_bench bench/search.sh
#
# SEARCH_DOCS (5000), CONNECTIONS (half the cores), THREADS (4), DURATION (10s), WILDCARD_DURATION (15s)
# and WRITE_DURATION (15s) change the run, ROWS ("wildcard writers") picks the last two rows (one
# alone: a server that has not caught up with the first would spoil the second); KEEP_ROOT=1
# leaves the temporary directory in place.
set -euo pipefail
cd "$(dirname "$0")/.."

DOCS=${SEARCH_DOCS:-5000}
# As many as the server answers at once (half the cores, at least 2); past that it answers 503
# at once, which the search rows count as failures.
CONNECTIONS=${CONNECTIONS:-$(( $(nproc) / 2 > 2 ? $(nproc) / 2 : 2 ))}
THREADS=${THREADS:-4}
DURATION=${DURATION:-10s}
WILDCARD_DURATION=${WILDCARD_DURATION:-15s}
WRITE_DURATION=${WRITE_DURATION:-15s}
ROWS=${ROWS:-wildcard writers}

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
peak_mb() { awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }

TMPDIR=$work/tmp "$PELLOR_BIN" -addr 127.0.0.1:0 -data "$root" -log-level debug -log-format json \
  -doc-editing on -comment-rate 0 -save-rate 0 >"$work/log" 2>&1 &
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

# A changed document: the time from its write on disk to the first search that finds it.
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
    while json.load(urllib.request.urlopen(f"{base}/api/search?q={word}&audience=operator"))["count"] != 1:
        if time.perf_counter() - t0 > 30:
            sys.exit(f"{word} not found after 30 s")
        time.sleep(0.005)
    took.append((time.perf_counter() - t0) * 1000)
    time.sleep(0.2)  # each change on its own, not paced by the commit of the one before
print(f"median {statistics.median(took):.1f} ms, max {max(took):.1f} ms")
PY
)

latency() {  # wrk output, percentile ("99%"): the value
  awk -v p="$2" '$1 == p {print $2}' <<<"$1"
}
answered() {  # wrk output: "<rate> req/s, <n> timeouts"
  local rate timeouts
  rate=$(awk '/^Requests\/sec/ {print $2}' <<<"$1")
  timeouts=$(sed -n 's/.*timeout \([0-9]*\).*/\1/p' <<<"$1")
  echo "$rate req/s, ${timeouts:-0} timeouts"
}

row() { [[ " $ROWS " == *" $1 "* ]]; }

# Comment POSTs alone, then beside 64 connections sending the wildcard query.
if row wildcard; then
post() { wrk -t2 -c4 -d"$WILDCARD_DURATION" --latency -s bench/post-comment.lua "$base/api/docs/guide-1/comments"; }
posts_alone=$(post)
echo 5 >"/proc/$pid/clear_refs"  # the peak resident set counts from here
rss_start=$(rss_mb)
wrk -t8 -c64 -d"$WILDCARD_DURATION" -s bench/search-wildcard.lua "$base" >"$work/wildcard" &
wild=$!
posts_beside=$(post)
wait "$wild"
rss_peak=$(peak_mb)
sleep 2
rss_after=$(rss_mb)
wild_rate=$(awk '/^Requests\/sec/ {print $2}' "$work/wildcard")
wild_answers=$(grep '^answers' "$work/wildcard")
fi

# Searches and a probe beside 4 unthrottled writers.
if row writers; then
wrk -t4 -c4 -d"$WRITE_DURATION" -s bench/save-docs.lua "$base" >"$work/writers" &
writers=$!
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WRITE_DURATION" --latency -s bench/search.lua "$base" >"$work/searches" &
searches=$!
sleep 1
probe=$(python3 - "$base" <<'PY'
import json, statistics, sys, time, urllib.request
base = sys.argv[1]
took = []
for k in range(20):
    word = f"probeword{k}x"
    body = json.dumps({"title": f"Probe {k}", "content": f"# Probe {k}\n\n## Deployment\n{word}\n"}).encode()
    req = urllib.request.Request(f"{base}/api/docs/bench-probe-{k}", data=body, headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req).read()
    t0 = time.perf_counter()
    while json.load(urllib.request.urlopen(f"{base}/api/search?q={word}"))["count"] != 1:
        if time.perf_counter() - t0 > 30:
            sys.exit(f"{word} not found 30 s after its save")
        time.sleep(0.005)
    took.append((time.perf_counter() - t0) * 1000)
    time.sleep(0.2)
print(f"median {statistics.median(took):.1f} ms, max {max(took):.1f} ms")
PY
)
wait "$writers" "$searches"
save_rate=$(awk '/^Requests\/sec/ {print $2}' "$work/writers")
search_busy=$(cat "$work/searches")
if grep -q 'Non-2xx' "$work/searches"; then echo "searches beside writers: answers other than 2xx" >&2; cat "$work/searches" >&2; fi
fi

cold=$(sed -n 's/.*"duration_ms":\([0-9.]*\).*/\1/p' <<<"$ready")
sections=$(sed -n 's/.*"sections":\([0-9]*\).*/\1/p' <<<"$ready")
p99=$(awk '{print $7}' <<<"$search")
echo "search over $DOCS documents ($sections sections), $CONNECTIONS connections, $DURATION per run"
echo "cold build      $cold ms (in the server, beside serving)"
echo "rss             $rss_before MB before the index, $rss_built MB once built, $rss_load MB after the search run"
echo "index files     $index_mb MB in TMPDIR (page cache, not the process's memory)"
echo "$search"
echo "$title   (title search, the same run)"
echo "changed         from the write on disk to the first search that finds it: $changed"
echo "budget          p99 $p99 (at most 20ms); the index's heap: search_bench measures it in-process"
if row wildcard; then
  echo "wildcard        64 connections, $WILDCARD_DURATION: $wild_rate req/s, $wild_answers"
  echo "                rss $rss_start MB before, peak $rss_peak MB (at most 200), $rss_after MB 2 s after"
  echo "                comment POST p99 $(latency "$posts_beside" 99%) beside them (at most 100ms; $(answered "$posts_beside")),"
  echo "                $(latency "$posts_alone" 99%) alone ($(answered "$posts_alone"))"
fi
if row writers; then
  echo "writers         4 connections saving, $WRITE_DURATION: $save_rate saves/s"
  echo "                search p99 $(latency "$search_busy" 99%) beside them (at most 50ms), $p99 without; p50 $(latency "$search_busy" 50%)"
  echo "                saved document found by search after the save's answer: $probe (at most 1 s)"
fi
