#!/usr/bin/env bash
# Cost of browser sign-in on every request: wrk on GET /api/docs/getting-started as Markdown
# (the health check needs no session, so it would measure nothing), first without sign-in,
# then with sign-in configured against a stand-in identity service that answers at once
# (bench/fake_orvane.cpp) and a valid session cookie: with the default -session-cache, where
# the identity service's answer serves the session's requests for 30 s, and with
# -session-cache 0, where every request waits for a userinfo call before it is served (requests
# of the session under way together share one). The requests come from 64 client addresses
# (bench/signin-clients.lua), as through a trusted proxy. Release build.
#
#   bench/signin.sh                      # builds build/bench-signin unless PELLOR_BIN and FAKE_BIN are given
#   CONNECTIONS=64 DURATION=10s bench/signin.sh
#
# Prints requests/s and the 99th-percentile latency of the three runs side by side. THREADS,
# CONNECTIONS and DURATION set wrk's options. The request log goes to /dev/null at level warn.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/bench-signin}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10s}
TARGET=/api/docs/getting-started

if [[ -z "${PELLOR_BIN:-}" || -z "${FAKE_BIN:-}" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF -DPELLOR_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-6}" --target pellor fake_orvane >/dev/null
  PELLOR_BIN=$BUILD_DIR/pellor
  FAKE_BIN=$BUILD_DIR/fake_orvane
fi

root=$(mktemp -d)
out=$(mktemp)
fake_out=$(mktemp)
summary=$(mktemp)
pid=""
fake_pid=""
stop_pellor() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
cleanup() {
  stop_pellor
  if [[ -n "$fake_pid" ]]; then
    kill "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
  rm -f "$out" "$fake_out" "$summary"
}
trap cleanup EXIT

cp -R data/docs "$root/docs"
mkdir -p "$root/comments"

secret=bench-secret-$RANDOM$RANDOM
"$FAKE_BIN" -client-id pellor-bench -client-secret "$secret" >"$fake_out" &
fake_pid=$!
for _ in $(seq 100); do
  grep -q '^token=' "$fake_out" && break
  sleep 0.05
done
idp=$(sed -n 's/^base_url=//p' "$fake_out")
token=$(sed -n 's/^token=//p' "$fake_out")
[[ -n "$idp" && -n "$token" ]] || { echo "fake identity service did not start" >&2; exit 1; }

start_pellor() {  # extra environment assignments...
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  env -u ORVANE_BASE_URL -u ORVANE_CLIENT_ID -u ORVANE_CLIENT_SECRET -u ORVANE_REDIRECT_URL -u PELLOR_SESSION_CACHE "$@" \
    "$PELLOR_BIN" -addr "127.0.0.1:$port" -data "$root" -log-level warn -trusted-proxies 127.0.0.1 >/dev/null 2>&1 &
  pid=$!
  base="http://127.0.0.1:$port"
  for _ in $(seq 100); do
    curl -s -o /dev/null "$base/api/health" && break
    sleep 0.1
  done
}

run() {  # name, [wrk header]
  local name=$1 header=${2:-}
  local args=(-t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s bench/signin-clients.lua)
  [[ -n "$header" ]] && args+=(-H "$header")
  echo "== $name: wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency $base$TARGET"
  wrk "${args[@]}" "$base$TARGET" | tee "$out"
  local rps p99 errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  errs=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
  if [[ -n "$errs" ]]; then echo "warning: $errs answers were not 2xx" >&2; fi
  printf '%-36s %10s req/s   p99 %9s%s\n' "$name" "$rps" "$p99" "${errs:+   ($errs non-2xx)}" >>"$summary"
  echo
}

start_pellor
run "GET $TARGET, no sign-in"
stop_pellor

start_pellor ORVANE_BASE_URL="$idp" ORVANE_CLIENT_ID=pellor-bench ORVANE_CLIENT_SECRET="$secret" \
  ORVANE_REDIRECT_URL=https://docs.example.test/auth/callback
# The session must be accepted, or the run would measure redirects to the login page.
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: pellor_session=$token" "$base$TARGET")
[[ "$status" == 200 ]] || { echo "session not accepted (status $status)" >&2; exit 1; }
run "GET $TARGET, signed in" "Cookie: pellor_session=$token"
stop_pellor

start_pellor ORVANE_BASE_URL="$idp" ORVANE_CLIENT_ID=pellor-bench ORVANE_CLIENT_SECRET="$secret" \
  ORVANE_REDIRECT_URL=https://docs.example.test/auth/callback PELLOR_SESSION_CACHE=0
run "GET $TARGET, signed in, cache 0" "Cookie: pellor_session=$token"
stop_pellor

echo "== summary ($(nproc) cores, $CONNECTIONS connections, $DURATION each)"
cat "$summary"
