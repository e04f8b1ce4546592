#!/usr/bin/env bash
# What the heavy reads cost the server per request (Release builds): the Atom feed over
# 500,000 comments on 60 documents, the listing with audience figures (GET
# /api/docs?audiences=1) over 60 documents of 5 MiB, and beside them, on the same data roots,
# the cached listing (GET /api/docs?counts=1), the cheap read the heavy ones are measured
# against. With BEFORE (a git revision) the same rows run on its build too, the two taking
# turns. A last row posts one comment before every feed request, so that the feed is never
# the same twice.
#
#   bench/heavy_reads.sh                          # this tree only
#   BEFORE=main~3 DURATION=10s ROUNDS=2 bench/heavy_reads.sh
#
# Each row is wrk -t1 -c$CONNECTIONS for DURATION after one unmeasured request; the CPU time
# is the server's (utime + stime from /proc/<pid>/stat) over the run, divided by the answers.
# Prints, per row and build, answers/s, CPU ms per answer and the ratio to the cached listing
# of the same build and round. COMMENTS, DOCS and DOC_MIB change the data; PELLOR_BIN and
# PELLOR_BEFORE_BIN name ready builds; BENCH_DIR where the data roots go (TMPDIR).
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-2}
CONNECTIONS=${CONNECTIONS:-4}
COMMENTS=${COMMENTS:-500000}
DOCS=${DOCS:-60}
DOC_MIB=${DOC_MIB:-5}
WRITES=${WRITES:-40}
JOBS=${JOBS:-6}

build() { # <source dir> <build dir>: a Release pellor, the path on stdout
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF -DPELLOR_BENCH=OFF >/dev/null
  cmake --build "$2" -j "$JOBS" --target pellor >/dev/null
  echo "$2/pellor"
}
if [[ -z "${PELLOR_BIN:-}" ]]; then PELLOR_BIN=$(build . build/bench-heavy); fi
if [[ -n "${BEFORE:-}" && -z "${PELLOR_BEFORE_BIN:-}" ]]; then
  src=build/bench-heavy-before/src
  rm -rf "$src" && mkdir -p "$src"
  git archive "$BEFORE" | tar -x -C "$src"
  PELLOR_BEFORE_BIN=$(build "$src" build/bench-heavy-before/build)
fi

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/pellor-heavy.XXXXXX")
pid=""
stop() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
trap 'stop; rm -rf "$work"' EXIT

echo "== generating $COMMENTS comments on $DOCS documents, and $DOCS documents of $DOC_MIB MiB in $work"
python3 - "$work" "$COMMENTS" "$DOCS" "$DOC_MIB" <<'PY'
import json, os, sys
work, comments, docs, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
roles = [("user", "\U0001F7E2"), ("operator", "\U0001F7E0"), ("developer", "\U0001F535")]
for root in ("feed", "audiences"):
    os.makedirs(f"{work}/{root}/docs", exist_ok=True)
    os.makedirs(f"{work}/{root}/comments", exist_ok=True)
per = comments // docs
n = 0
for d in range(docs):
    slug = f"doc-{d:03d}"
    with open(f"{work}/feed/docs/{slug}.md", "w") as f:
        f.write(f"# Document {d}\n\nFor everybody.\n\n## Using it\n\nText.\n\n## Deploying it\n\nText.\n")
    items = []
    for i in range(per + (1 if d < comments % docs else 0)):
        role, badge = roles[n % 3]
        s = n * 7 % 86400
        items.append({"id": f"c{n:011x}_{d:04x}{i:012x}", "author": "Reader", "role": role, "badge": badge,
                      "content": "A comment of moderate length, about as long as the ones people leave here.",
                      "timestamp": f"2024-{1 + n % 12:02d}-{1 + n % 28:02d}T{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}Z"})
        n += 1
    with open(f"{work}/feed/comments/{slug}-comments.json", "w") as f:
        json.dump(items, f, indent=2, ensure_ascii=False)
        f.write("\n")
section = ("## Installing it <!-- pellor:operator -->\n\nSteps for operators. " * 4 + "\n\n"
           "## Using it\n\nWhat users see. " + "Words that fill the section. " * 20 + "\n\n"
           "## The API\n\nFor developers.\n\n## Notes\n\nFor everybody.\n\n")
body = section * (mib * 1024 * 1024 // len(section))
for d in range(docs):
    with open(f"{work}/audiences/docs/big-{d:03d}.md", "w") as f:
        f.write(f"# Big document {d}\n\n" + body)
PY
cp -R "$work/feed" "$work/feed-pristine"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start() { # <binary> <data root>
  port=$(free_port)
  "$1" -addr "127.0.0.1:$port" -data "$2" -log-level warn -comment-rate 0 -save-rate 0 -doc-editing off \
    >"$work/pellor.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/api/health" 2>/dev/null; then return; fi
    sleep 0.05
  done
  echo "pellor did not start" >&2
  cat "$work/pellor.log" >&2
  exit 1
}

tck=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

# measure <target>: "answers/s cpu_ms_per_answer" of a wrk run on the server started last
measure() {
  curl -fsS -o /dev/null "http://127.0.0.1:$port$1"
  local t0 t1 out
  t0=$(cpu_ticks)
  out=$(wrk -t1 -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$port$1")
  t1=$(cpu_ticks)
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: non-2xx answers for $1" >&2; fi
  local n rps
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  awk -v n="$n" -v rps="$rps" -v d="$((t1 - t0))" -v tck="$tck" \
    'BEGIN { printf "%s %.3f\n", rps, (n > 0 ? d * 1000 / tck / n : 0) }'
}

# feed_after_post: CPU ms per pair of one comment POST and one feed request, and per POST alone
feed_after_post() {
  local t0 t1 t2 i
  local body='{"role":"operator","content":"posted during the benchmark"}'
  curl -fsS -o /dev/null "http://127.0.0.1:$port/api/feed.atom"
  t0=$(cpu_ticks)
  for ((i = 0; i < WRITES; i++)); do
    curl -fsS -o /dev/null -H 'Content-Type: application/json' -d "$body" \
      "http://127.0.0.1:$port/api/docs/doc-$(printf %03d $((i % DOCS)))/comments"
    curl -fsS -o /dev/null "http://127.0.0.1:$port/api/feed.atom"
  done
  t1=$(cpu_ticks)
  for ((i = 0; i < WRITES; i++)); do
    curl -fsS -o /dev/null -H 'Content-Type: application/json' -d "$body" \
      "http://127.0.0.1:$port/api/docs/doc-$(printf %03d $((i % DOCS)))/comments"
  done
  t2=$(cpu_ticks)
  awk -v a="$((t1 - t0))" -v b="$((t2 - t1))" -v n="$WRITES" -v tck="$tck" \
    'BEGIN { printf "%.3f %.3f\n", a * 1000 / tck / n, b * 1000 / tck / n }'
}

summary="$work/summary"
row() { # <build name> <binary> <round>
  local name=$1 bin=$2 round=$3 peer feed aud
  rm -rf "$work/feed" && cp -R "$work/feed-pristine" "$work/feed"
  start "$bin" "$work/feed"
  peer=$(measure "/api/docs?counts=1")
  feed=$(measure "/api/feed.atom")
  local pair
  pair=$(feed_after_post)
  stop
  start "$bin" "$work/audiences"
  local peer2
  peer2=$(measure "/api/docs?counts=1")
  aud=$(measure "/api/docs?audiences=1")
  stop
  read -r prps pms <<<"$peer"
  read -r frps fms <<<"$feed"
  read -r p2rps p2ms <<<"$peer2"
  read -r arps ams <<<"$aud"
  read -r pairms postms <<<"$pair"
  {
    printf '%-8s %d  %-44s %10s/s %10.3f ms CPU\n' "$name" "$round" "listing ?counts=1 ($DOCS docs, comments)" "$prps" "$pms"
    printf '%-8s %d  %-44s %10s/s %10.3f ms CPU  (x%.1f the listing)\n' "$name" "$round" "feed.atom ($COMMENTS comments)" "$frps" "$fms" \
      "$(awk -v a="$fms" -v b="$pms" 'BEGIN { print (b > 0 ? a / b : 0) }')"
    printf '%-8s %d  %-44s %10s   %10.3f ms CPU  (a POST alone: %.3f ms)\n' "$name" "$round" "comment POST + feed.atom" "-" "$pairms" "$postms"
    printf '%-8s %d  %-44s %10s/s %10.3f ms CPU\n' "$name" "$round" "listing ?counts=1 ($DOCS docs of $DOC_MIB MiB)" "$p2rps" "$p2ms"
    printf '%-8s %d  %-44s %10s/s %10.3f ms CPU  (x%.1f the listing)\n' "$name" "$round" "listing ?audiences=1" "$arps" "$ams" \
      "$(awk -v a="$ams" -v b="$p2ms" 'BEGIN { print (b > 0 ? a / b : 0) }')"
  } | tee -a "$summary"
}

for ((r = 1; r <= ROUNDS; r++)); do
  if [[ -n "${PELLOR_BEFORE_BIN:-}" ]]; then row before "$PELLOR_BEFORE_BIN" "$r"; fi
  row this "$PELLOR_BIN" "$r"
done
echo
echo "== summary ($(nproc) CPUs, wrk -t1 -c$CONNECTIONS -d$DURATION per row)"
cat "$summary"
