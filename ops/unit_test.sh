#!/usr/bin/env bash
# Tests of the systemd unit, without a running systemd:
#
#   bash ops/unit_test.sh PELLOR_BINARY FAKE_ORVANE_BINARY
#
# - the unit, as install.sh fills it in, passes `systemd-analyze verify` without a complaint,
#   with the data root in /var/lib (StateDirectory=) and elsewhere;
# - `systemd-analyze security` rates its exposure at 2.0 or below;
# - the executable, traced through sessions that use every kind of request (documents read,
#   saved and deleted, comments written and deleted, the operations files, the web client,
#   sign-in with calls to a stand-in identity service found by host name, the notices to
#   systemd, a clean stop), makes only system calls that the unit's SystemCallFilter= lines
#   allow, opens only sockets of the unit's RestrictAddressFamilies=, and reads no /proc file
#   but its own (ProcSubset=pid).
set -euo pipefail

pellor="$(realpath "$1")"
fake="$(realpath "$2")"
ops="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
max_exposure=2.0

for tool in systemd-analyze strace curl; do
  command -v "$tool" >/dev/null || { echo "unit test: $tool is missing (scripts/bootstrap installs it)" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# ---- the unit as installed ----
stage() {  # directory, extra install.sh arguments...
  local dir="$1"; shift
  "$ops/scripts/install.sh" --root "$dir" --no-binary --bin-path "$pellor" --env-file "$work/pellor.env" "$@" >/dev/null
}
stage "$work/var-lib"
stage "$work/elsewhere" --data-dir /srv/pellor
unit="$work/var-lib/etc/systemd/system/pellor.service"
grep -qx 'StateDirectory=pellor' "$unit" || fail "the unit for /var/lib/pellor has no StateDirectory=pellor"
grep -q '^StateDirectory' "$work/elsewhere/etc/systemd/system/pellor.service" &&
  fail "the unit for /srv/pellor keeps a StateDirectory= line"
for u in "$unit" "$work/elsewhere/etc/systemd/system/pellor.service"; do
  # verify reads the units it refers to from the host; the only complaint allowed is about a
  # host without the usual targets (a container without systemd).
  out="$(systemd-analyze verify "$u" 2>&1 | grep -v 'Unit .*\.target not found' || true)"
  [[ -z "$out" ]] || fail "systemd-analyze verify complains about ${u#"$work"/}: $out"
done

exposure="$(systemd-analyze security --offline=yes "$unit" 2>&1 |
            sed -n 's/.*Overall exposure level for pellor.service: \([0-9.]*\).*/\1/p')"
if [[ -z "$exposure" ]]; then
  fail "systemd-analyze security gave no exposure level"
elif awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e > m) }'; then
  fail "exposure $exposure, want at most $max_exposure"
fi
echo "exposure level of the unit: $exposure"

# ---- what the executable does under it ----
# The system calls a filter list allows: groups expanded, "~" lines taken away, in order.
expand() {  # names or @groups...
  local item line
  for item in "$@"; do
    if [[ "$item" == @* ]]; then
      while read -r line; do
        [[ -z "$line" || "$line" == \#* ]] && continue
        expand "$line"
      done < <(systemd-analyze syscall-filter "$item" | tail -n +2)
    else
      echo "$item"
    fi
  done
}
: >"$work/allowed"
while IFS= read -r value; do
  if [[ "$value" == "~"* ]]; then
    read -ra items <<<"${value#\~}"
    expand "${items[@]}" | sort -u >"$work/deny"
    comm -23 "$work/allowed" "$work/deny" >"$work/allowed.new" && mv "$work/allowed.new" "$work/allowed"
  else
    read -ra items <<<"$value"
    { cat "$work/allowed"; expand "${items[@]}"; } | sort -u >"$work/allowed.new" && mv "$work/allowed.new" "$work/allowed"
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[[ -s "$work/allowed" ]] || fail "the unit allows no system call at all"
read -ra families <<<"$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")"

if ! strace -f -qq -o /dev/null true 2>/dev/null; then
  echo "unit test: strace cannot trace here (ptrace not permitted)" >&2
  exit 1
fi

: >"$work/fake.out"  # there before the service writes to it, for the loop below
"$fake" -client-id unit-test -client-secret unit-secret >"$work/fake.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^token=' "$work/fake.out" && break; sleep 0.05; done
idp="$(sed -n 's/^base_url=//p' "$work/fake.out")"
token="$(sed -n 's/^token=//p' "$work/fake.out")"
[[ -n "$idp" && -n "$token" ]] || { echo "the stand-in identity service did not start" >&2; exit 1; }

root="$work/data"
mkdir -p "$root/docs/ops" "$root/comments"
printf '# Guide\n\n## Installing <!-- pellor:operator -->\n\nSteps.\n' >"$root/docs/guide.md"
printf '# Deploying\n' >"$root/docs/ops/DEPLOYMENT.md"
printf 'not a real archive' >"$root/docs/ops/scripts.zip"
# systemd's notification socket, as Type=notify provides it, so that the notices go out too.
perl -MIO::Socket::UNIX -MSocket -e '
  my $s = IO::Socket::UNIX->new(Type => SOCK_DGRAM, Local => $ARGV[0]) or die "notify socket: $!\n";
  $| = 1;
  while (defined $s->recv(my $m, 4096)) { print "$m\n"; }' "$work/notify" >"$work/notify.out" &
pids+=($!)
for _ in $(seq 100); do [[ -S "$work/notify" ]] && break; sleep 0.05; done
# One traced run: starts the executable under strace with the given settings, waits until it
# listens (base), and stop_traced ends it with SIGTERM. Each run appends to the same trace.
traced=0
start_traced() {  # environment assignments...
  traced=$((traced + 1))
  : >"$work/log"  # there before the executable writes to it, for the loop below
  # (A sanitizer build's leak check cannot run under ptrace; the rest of it can.)
  env -u PELLOR_ADDR -u PELLOR_DATA_DIR -u PELLOR_LOG_LEVEL -u PELLOR_LOG_FORMAT -u PELLOR_CORS \
      -u PELLOR_DOC_EDITING -u PELLOR_TRUSTED_PROXIES -u PELLOR_COMMENT_RATE -u PELLOR_SAVE_RATE \
      -u PELLOR_METRICS_ADDR -u PELLOR_CLIENT_IPV6_PREFIX -u PELLOR_SESSION_CACHE -u PELLOR_FRAME_ANCESTORS \
      -u PELLOR_HISTORY -u ORVANE_BASE_URL -u ORVANE_CLIENT_ID \
      -u ORVANE_CLIENT_SECRET -u ORVANE_REDIRECT_URL NOTIFY_SOCKET="$work/notify" "$@" \
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -qq -o "$work/trace.$traced" "$pellor" -addr 127.0.0.1:0 -data "$root" >"$work/log" 2>&1 &
  tracer=$!
  pids+=("$tracer")
  base=""
  for _ in $(seq 200); do
    addr="$(sed -n 's/.*msg="pellor listening" addr=\([0-9.]*:[0-9]*\).*/\1/p' "$work/log")"
    [[ -n "$addr" ]] && { base="http://$addr"; return 0; }
    sleep 0.05
  done
  echo "pellor did not start under strace: $(tail -n 5 "$work/log")" >&2
  exit 1
}
stop_traced() {
  local child
  child="$(ps -o pid= --ppid "$tracer" | tr -d ' ')"
  [[ -n "$child" ]] && kill -TERM "$child"
  wait "$tracer" || fail "pellor did not stop cleanly: $(tail -n 3 "$work/log")"
  grep -q 'msg="stopped cleanly"' "$work/log" || fail "no \"stopped cleanly\" record"
}
call() {  # want status, method, path, [curl arguments...]
  local want="$1" method="$2" path="$3" got; shift 3
  got="$(curl -s -o "$work/body" -w '%{http_code}' -X "$method" ${session:+-b "$session"} "$@" "$base$path")" || got="none"
  [[ "$got" == "$want" ]] || fail "$method $path answered $got, want $want"
}

# With sign-in: every request checked with the identity service.
start_traced ORVANE_BASE_URL="${idp/127.0.0.1/localhost}" ORVANE_CLIENT_ID=unit-test \
  ORVANE_CLIENT_SECRET=unit-secret ORVANE_REDIRECT_URL=https://docs.example.com/auth/callback
session="pellor_session=$token"
call 200 GET /api/health
call 200 GET '/api/docs?counts=1'
call 200 GET '/api/docs/guide?format=json'
call 201 POST /api/docs/guide/comments -H 'Content-Type: application/json' \
  -d '{"author":"","role":"operator","content":"Traced."}'
id="$(sed -n 's/.*"id": "\([^"]*\)".*/\1/p' "$work/body" | head -n 1)"
call 200 GET /api/docs/guide/comments
call 200 GET /api/stats
call 204 DELETE "/api/docs/guide/comments/$id"
call 200 GET /api/ops/docs
call 200 GET /api/ops/scripts
call 200 GET /api/auth/profile
call 200 GET /
session="" call 200 GET /api/health   # answered without a session
session="" call 303 GET /api/docs
stop_traced
grep -qx 'READY=1' "$work/notify.out" || fail "no READY=1 on the notification socket: $(head -c 200 "$work/notify.out")"

# Without sign-in, with document editing on (the unit's docs/ is then writable by a drop-in):
# a document saved, replaced and deleted with its comments.
session=""
start_traced PELLOR_DOC_EDITING=on
call 201 POST /api/docs/traced -H 'Content-Type: application/json' -H 'If-None-Match: *' \
  -d '{"title":"Traced","content":"First."}'
call 200 POST /api/docs/traced -H 'Content-Type: application/json' -d '{"content":"# Traced\n\nSecond.\n"}'
call 201 POST /api/docs/traced/comments -H 'Content-Type: application/json' -d '{"role":"user","content":"On it."}'
call 204 DELETE /api/docs/traced
call 404 GET /api/docs/traced
stop_traced
cat "$work"/trace.* >"$work/trace"

# Calls: the name before "(" of every traced line, and of "<... name resumed>" lines.
sed -n -e 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' -e 's/^[0-9]* *<\.\.\. \([a-z0-9_]*\) resumed>.*/\1/p' "$work/trace" |
  sort -u >"$work/used"
[[ -s "$work/used" ]] || fail "strace recorded no system call"
outside="$(comm -23 "$work/used" "$work/allowed" | tr '\n' ' ')"
[[ -z "$outside" ]] || fail "system calls outside the unit's SystemCallFilter=: $outside"

while read -r family; do
  [[ " ${families[*]} " == *" $family "* ]] || fail "a socket of family $family, which RestrictAddressFamilies= refuses"
done < <(sed -n 's/.* socket\(pair\)\{0,1\}(\(AF_[A-Z0-9]*\).*/\2/p' "$work/trace" | sort -u)

# /proc/self, /proc/thread-self and /proc/<pid> stay visible under ProcSubset=pid.
others="$(grep -o '"/proc/[^"]*"' "$work/trace" | tr -d '"' | grep -Ev '^/proc/(self|thread-self|[0-9]+)(/|$)' | sort -u | tr '\n' ' ' || true)"
[[ -z "$others" ]] || fail "reads /proc files that ProcSubset=pid hides: $others"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "unit: all checks passed ($(wc -l <"$work/used") distinct system calls, all allowed)"
