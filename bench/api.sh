#!/usr/bin/env bash
# Load benchmark of the main API endpoints on a Release build, over a data root holding the
# sample documents plus 200 generated ones:
#
#   GET  /api/docs?counts=1                 the index with comment counts (reads every document
#                                           head and every comments file)
#   GET  /api/docs/{slug}                   one document as Markdown
#   GET  /api/docs/{slug}?format=json       the same as JSON (two reads of the file, one of its comments)
#   POST /api/docs/{slug}/comments          all to one document (one lock; each append rewrites and
#                                           fsyncs that document's growing comments file)
#   POST /api/docs/bench-spread-N/comments  spread over 64 documents
#
#   bench/api.sh                            # builds build/bench-api unless PELLOR_BIN is given
#   PELLOR_BIN=build/release/pellor DURATION=5s bench/api.sh
#
# Prints requests/s, the 99th-percentile latency and the server's peak resident set (VmHWM,
# cumulative since start) after each run. THREADS, CONNECTIONS and DURATION set wrk's options
# for the reads; POST_CONNECTIONS and POST_DURATION those for the writes. The request log goes
# to /dev/null at level warn. KEEP_ROOT=1 leaves the temporary data root in place.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/bench-api}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10s}
POST_CONNECTIONS=${POST_CONNECTIONS:-$CONNECTIONS}
POST_DURATION=${POST_DURATION:-$DURATION}
GENERATED=${GENERATED:-200}

if [[ -z "${PELLOR_BIN:-}" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF -DPELLOR_BENCH=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-6}" --target pellor >/dev/null
  PELLOR_BIN=$BUILD_DIR/pellor
fi

root=$(mktemp -d)
out=$(mktemp)
summary=$(mktemp)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [[ "${KEEP_ROOT:-0}" == 1 ]]; then echo "data root kept: $root" >&2; else rm -rf "$root"; fi
  rm -f "$out" "$summary"
}
trap cleanup EXIT

# The data root: the sample documents and the operations files, plus generated documents of
# about 3 KiB with sections for the three audiences.
cp -R data/docs "$root/docs"
mkdir -p "$root/comments"
# shellcheck disable=SC2016  # the back quotes are Markdown
section=$(printf 'Step %s of the procedure, with a `command --flag value` and a [link](getting-started).\n\n' {1..12})
for i in $(seq -w 1 "$GENERATED"); do
  cat >"$root/docs/generated-$i.md" <<DOC
# Generated document $i

An introduction shared by every audience of document $i.

## Using it <!-- pellor:user -->

$section

## Deployment <!-- pellor:operator -->

$section

## API <!-- pellor:developer -->

$section
DOC
done
slug=getting-started
[[ -f "$root/docs/$slug.md" ]] || slug=generated-$(printf '%0*d' ${#GENERATED} 1)
docs=$(find "$root/docs" -maxdepth 1 -name '*.md' | wc -l)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$PELLOR_BIN" -addr "127.0.0.1:$port" -data "$root" -log-level warn -comment-rate 0 -save-rate 0 >/dev/null 2>&1 &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -fsS "$base/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fsS "$base/api/health" >/dev/null

# A few comments on every document, so the index's counts read real files.
for f in "$root"/docs/*.md; do
  s=$(basename "$f" .md)
  for role in user operator developer; do
    curl -fsS -o /dev/null -H 'Content-Type: application/json' \
      -d "{\"role\":\"$role\",\"content\":\"warm-up comment on $s\"}" "$base/api/docs/$s/comments"
  done
done

run() {  # name, connections, duration, url, [lua script]
  local name=$1 conns=$2 dur=$3 url=$4 script=${5:-}
  local args=(-t"$THREADS" -c"$conns" -d"$dur" --latency)
  [[ -n "$script" ]] && args+=(-s "$script")
  echo "== $name: wrk ${args[*]} $url"
  wrk "${args[@]}" "$url" | tee "$out"
  local rps p99 hwm errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  hwm=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$pid/status")
  errs=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
  if [[ -n "$errs" ]]; then echo "warning: $errs answers were not 2xx" >&2; fi
  printf '%-44s %10s req/s   p99 %9s   peak RSS %s%s\n' "$name" "$rps" "$p99" "$hwm" \
    "${errs:+   ($errs non-2xx)}" >>"$summary"
  echo
}

run "GET /api/docs?counts=1" "$CONNECTIONS" "$DURATION" "$base/api/docs?counts=1"
run "GET /api/docs/$slug" "$CONNECTIONS" "$DURATION" "$base/api/docs/$slug"
run "GET /api/docs/$slug?format=json" "$CONNECTIONS" "$DURATION" "$base/api/docs/$slug?format=json"
run "POST comments, one document" "$POST_CONNECTIONS" "$POST_DURATION" "$base/api/docs/$slug/comments" bench/post-comment.lua
run "POST comments, 64 documents" "$POST_CONNECTIONS" "$POST_DURATION" "$base/" bench/post-comments-spread.lua

one=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$root/comments/$slug-comments.json")
echo "== summary ($docs documents; wrk -t$THREADS, reads -c$CONNECTIONS -d$DURATION, writes -c$POST_CONNECTIONS -d$POST_DURATION)"
cat "$summary"
echo "comments stored for $slug at the end: $one"
