#!/usr/bin/env bash
# Checks that a pellor instance answers and can serve: GET /api/health must return status 200
# with "status": "ok", GET /api/ready must return 200 (the data root can be read and written
# within its deadline; a 503 names the reason, which is printed), and GET /api/docs must
# return 200. With sign-in on, the service sends every request without a session but the
# health and readiness checks to /auth/login; that redirect (303) counts as an answer, and the
# documents are not examined further. A pellor older than GET /api/ready (404) is checked
# without it.
#
#   ./health-check.sh [--retries N] [--timeout SECONDS] [--quiet] [BASE_URL]
#
# BASE_URL defaults to http://127.0.0.1:8080 (or $PELLOR_URL). With --retries N the check is
# tried up to N times, one second apart, until it passes (useful right after a start).
# Exit status: 0 healthy, 1 unhealthy, 2 usage error. Suitable for cron, monitoring agents
# and the install script.
set -uo pipefail

usage() {
  echo "usage: $(basename "$0") [--retries N] [--timeout SECONDS] [--quiet] [BASE_URL]" >&2
  exit 2
}

retries=1
timeout=5
quiet=0
while (($#)); do
  case "$1" in
    --retries) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || usage; retries="$2"; shift 2 ;;
    --timeout) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || usage; timeout="$2"; shift 2 ;;
    --quiet) quiet=1; shift ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) break ;;
  esac
done
(($# <= 1)) || usage
base="${1:-${PELLOR_URL:-http://127.0.0.1:8080}}"
base="${base%/}"

command -v curl >/dev/null 2>&1 || { echo "health-check.sh: curl is required" >&2; exit 1; }

say() { ((quiet)) || echo "$@"; }

check() {
  local body code status location
  body="$(curl -sS --max-time "$timeout" -H 'Accept: application/json' -w '\n%{http_code} %{redirect_url}' \
          "$base/api/health" 2>&1)" ||
    { reason="no answer from $base/api/health: ${body%%$'\n'*}"; return 1; }
  status="${body##*$'\n'}"
  code="${status%% *}"
  location="${status#* }"
  body="${body%$'\n'*}"
  # An older pellor sends even this one to the login path when sign-in is on.
  if [[ "$code" == 303 && "$location" == */auth/login ]]; then
    signin=1
    return 0
  fi
  if [[ "$code" != 200 ]]; then reason="$base/api/health answered $code"; return 1; fi
  if ! grep -Eq '"status"[[:space:]]*:[[:space:]]*"ok"' <<<"$body"; then
    reason="$base/api/health did not report status ok"
    return 1
  fi
  data_root="$(sed -n 's/.*"data_root"[[:space:]]*:[[:space:]]*"\(.*\)".*/\1/p' <<<"$body" | head -n 1)"
  body="$(curl -sS --max-time "$timeout" -H 'Accept: application/json' -w '\n%{http_code}' "$base/api/ready" 2>&1)" ||
    { reason="no answer from $base/api/ready: ${body%%$'\n'*}"; return 1; }
  code="${body##*$'\n'}"
  body="${body%$'\n'*}"
  if [[ "$code" != 200 && "$code" != 404 && "$code" != 303 ]]; then
    reason="$base/api/ready answered $code"
    local why
    why="$(sed -n 's/.*"message"[[:space:]]*:[[:space:]]*"\(.*\)".*/\1/p' <<<"$body" | head -n 1)"
    [[ -n "$why" ]] && reason="$reason: $why"
    return 1
  fi
  status="$(curl -sS --max-time "$timeout" -o /dev/null -w '%{http_code} %{redirect_url}' "$base/api/docs" 2>/dev/null)" ||
    { reason="no answer from $base/api/docs"; return 1; }
  code="${status%% *}"
  # With sign-in on, every request without a session but the health check is sent to the
  # login path: the service answers, but the documents need a session.
  if [[ "$code" == 303 && "${status#* }" == */auth/login ]]; then
    signin=1
    return 0
  fi
  if [[ "$code" != 200 ]]; then reason="$base/api/docs answered $code"; return 1; fi
  return 0
}

reason=""
data_root=""
signin=0
for ((i = 1; i <= retries; i++)); do
  if check; then
    if ((signin)); then
      say "ok: pellor at $base answers${data_root:+ (data root $data_root)}; sign-in is on: it sends requests without a session to /auth/login"
    else
      say "ok: pellor at $base is healthy (data root ${data_root:-unknown})"
    fi
    exit 0
  fi
  ((i < retries)) && sleep 1
done
echo "unhealthy: $reason" >&2
exit 1
