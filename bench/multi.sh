#!/usr/bin/env bash
# Comment POSTs with several pellor processes on one data root (Release builds, wrk):
#
#   lock cost    one process, one slug and 64 slugs, this tree against BEFORE (a git revision
#                without the cross-process lock), the two taking turns ROUNDS times
#   local disk   POSTs spread over 64 slugs: one process, then four (one wrk per process)
#   GlusterFS    the same four processes, two on each of two "machines" (network namespaces,
#                as root) mounting one volume served by a private glusterd, as the
#                multi-process test sets it up, and BEFORE's the same way when given;
#                skipped without root, FUSE or glusterd
#
#   bench/multi.sh                                  # this tree only (no lock-cost rows)
#   BEFORE=12ebb47~1 DURATION=10s ROUNDS=3 bench/multi.sh
#
# Every run starts on fresh data roots. Prints requests/s per run (the sum over the wrk
# instances of a multi-process run), the median of the rounds, and the ratios. CONNECTIONS
# (64) is the total over all processes; PELLOR_BIN and PELLOR_BEFORE_BIN name ready builds.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-64}
JOBS=${JOBS:-6}

build() { # <source dir> <build dir>: a Release pellor, the path on stdout
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF -DPELLOR_BENCH=OFF >/dev/null
  cmake --build "$2" -j "$JOBS" --target pellor >/dev/null
  echo "$2/pellor"
}
if [[ -z "${PELLOR_BIN:-}" ]]; then PELLOR_BIN=$(build . build/bench-multi); fi
if [[ -n "${BEFORE:-}" && -z "${PELLOR_BEFORE_BIN:-}" ]]; then
  src=build/bench-multi-before/src
  rm -rf "$src" && mkdir -p "$src"
  git archive "$BEFORE" | tar -x -C "$src"
  PELLOR_BEFORE_BIN=$(build "$src" build/bench-multi-before/build)
fi

work=$(mktemp -d)
pids=()
gluster_down=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ((i = ${#gluster_down[@]} - 1; i >= 0; i--)); do eval "${gluster_down[i]}" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# start <binary> <data root> <port> [netns]: a pellor without rate limits, logging warnings only
start() {
  local run=()
  [[ -n "${4:-}" ]] && run=(nsenter "--net=/run/netns/$4")
  "${run[@]}" "$1" -addr "127.0.0.1:$3" -data "$2" -log-level warn -comment-rate 0 -save-rate 0 >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do
    if "${run[@]}" curl -fsS -o /dev/null "http://127.0.0.1:$3/api/health" 2>/dev/null; then return; fi
    sleep 0.05
  done
  echo "pellor on port $3 did not start" >&2
  exit 1
}

stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

# load <script> <path> <connections> <netns> <port>...: one wrk per port at once; the summed
# requests/s on stdout, non-2xx answers reported on stderr
load() {
  local script=$1 path=$2 conns=$3 ns=$4
  shift 4
  local run=() outs=() wrks=() k=${OFFSET:-0}
  [[ -n "$ns" ]] && run=(nsenter "--net=/run/netns/$ns")
  for port in "$@"; do
    local o="$work/wrk.$ns.$port"
    outs+=("$o")
    local c=$((conns / $#))
    # Each instance starts at other slugs.
    "${run[@]}" wrk -t "$(((c < 4) ? c : 4))" -c "$c" -d "$DURATION" -s "bench/$script" \
      "http://127.0.0.1:$port$path" -- "$((k * 16 + 5))" >"$o" 2>&1 &
    wrks+=($!)
    k=$((k + 1))
  done
  wait "${wrks[@]}"
  local total=0
  for o in "${outs[@]}"; do
    grep -q 'Non-2xx' "$o" && echo "  $(grep 'Non-2xx' "$o") ($o)" >&2
    total=$(python3 -c "print($total + float('$(awk '/Requests\/sec/ {print $2}' "$o")'))")
  done
  printf '%.0f\n' "$total"
}

median() { python3 -c 'import sys, statistics; print(round(statistics.median(float(x) for x in sys.argv[1:])))' "$@"; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

# run1 <binary> <script> <path>: one process on a fresh root
run1() {
  local root="$work/root-$RANDOM$RANDOM" port
  mkdir -p "$root/docs"
  port=$(free_port)
  start "$1" "$root" "$port"
  load "$2" "$3" "$CONNECTIONS" "" "$port"
  stop_all
}

# run4 <binary> <root> <netns of the first two> <netns of the other two> <root of the other two>
run4() {
  local ports=(8091 8092 8093 8094) a
  if [[ -z "$3" ]]; then ports=("$(free_port)" "$(free_port)" "$(free_port)" "$(free_port)"); fi
  start "$1" "$2" "${ports[0]}" "$3"
  start "$1" "$2" "${ports[1]}" "$3"
  start "$1" "$5" "${ports[2]}" "$4"
  start "$1" "$5" "${ports[3]}" "$4"
  if [[ -z "$3" ]]; then
    load post-comments-spread.lua /x "$CONNECTIONS" "" "${ports[@]}"
  else
    load post-comments-spread.lua /x $((CONNECTIONS / 2)) "$3" "${ports[0]}" "${ports[1]}" >"$work/sum.a" &
    a=$!
    OFFSET=2 load post-comments-spread.lua /x $((CONNECTIONS / 2)) "$4" "${ports[2]}" "${ports[3]}" >"$work/sum.b"
    wait "$a"
    echo $(($(cat "$work/sum.a") + $(cat "$work/sum.b")))
  fi
  stop_all
}

echo "pellor: $PELLOR_BIN${PELLOR_BEFORE_BIN:+, before: $PELLOR_BEFORE_BIN}; $DURATION per run, $ROUNDS rounds, $CONNECTIONS connections"

if [[ -n "${PELLOR_BEFORE_BIN:-}" ]]; then
  for what in "one slug|post-comment.lua|/api/docs/bench-one/comments" "64 slugs|post-comments-spread.lua|/x"; do
    IFS='|' read -r name script path <<<"$what"
    before=() after=()
    for ((r = 0; r < ROUNDS; r++)); do
      before+=("$(run1 "$PELLOR_BEFORE_BIN" "$script" "$path")")
      after+=("$(run1 "$PELLOR_BIN" "$script" "$path")")
    done
    b=$(median "${before[@]}")
    a=$(median "${after[@]}")
    echo "lock cost, 1 process, $name: before ${before[*]} -> $b/s; after ${after[*]} -> $a/s; after/before $(ratio "$a" "$b")"
  done
fi

one=() four=()
for ((r = 0; r < ROUNDS; r++)); do
  one+=("$(run1 "$PELLOR_BIN" post-comments-spread.lua /x)")
  root="$work/root4-$r"
  mkdir -p "$root/docs"
  four+=("$(run4 "$PELLOR_BIN" "$root" "" "" "$root")")
done
o=$(median "${one[@]}")
f=$(median "${four[@]}")
echo "local disk, 64 slugs: 1 process ${one[*]} -> $o/s; 4 processes ${four[*]} -> $f/s; 4/1 $(ratio "$f" "$o")"

# GlusterFS: a server namespace with a bridge, two machine namespaces, a private glusterd.
if [[ $(id -u) -ne 0 || ! -c /dev/fuse ]] || ! command -v glusterd >/dev/null; then
  echo "GlusterFS: skipped (needs root, /dev/fuse and glusterd)"
  exit 0
fi
g=$work/gluster
mkdir -p "$g"/{state,run,log,brick,mnt-a,mnt-b}
ns=pl13b-$$
addr=10.213.14.1
ip netns add "$ns-s"
gluster_down+=("ip netns del $ns-s")
ip -n "$ns-s" link set lo up
ip -n "$ns-s" link add br0 type bridge
ip -n "$ns-s" addr add "$addr/24" dev br0
ip -n "$ns-s" link set br0 up
for m in a b; do
  ip netns add "$ns-$m"
  gluster_down+=("ip netns del $ns-$m")
  ip -n "$ns-s" link add "v$m" type veth peer name eth0 netns "$ns-$m"
  ip -n "$ns-s" link set "v$m" master br0 up
  ip -n "$ns-$m" addr add "10.213.14.$([[ $m == a ]] && echo 2 || echo 3)/24" dev eth0
  ip -n "$ns-$m" link set eth0 up
  ip -n "$ns-$m" link set lo up
done
cat >"$g/glusterd.vol" <<VOL
volume management
    type mgmt/glusterd
    option working-directory $g/state
    option run-directory $g/run
    option glusterd-sockfile $g/run/glusterd.socket
    option transport-type socket
    option transport.socket.bind-address $addr
    option ping-timeout 0
    option event-threads 1
end-volume
VOL
nsenter "--net=/run/netns/$ns-s" glusterd -N -f "$g/glusterd.vol" -l "$g/log/glusterd.log" &
glusterd_pid=$!
gluster_down+=("kill $glusterd_pid; wait $glusterd_pid")
cli() { gluster --mode=script "--glusterd-sock=$g/run/glusterd.socket" "--log-file=$g/log/cli.log" "$@"; }
for _ in $(seq 300); do cli volume list >/dev/null 2>&1 && break; sleep 0.1; done
cli volume create pellor "$addr:$g/brick" force >/dev/null
gluster_down+=("rm -f /var/log/glusterfs/bricks/$(echo "${g#/}/brick" | tr / -).log")
gluster_down+=("for f in $g/run/vols/pellor/*.pid; do p=\$(cat \$f); grep -q $g/brick /proc/\$p/cmdline && kill -9 \$p; done")
gluster_down+=("cli volume stop pellor force")
# Runs before the stop: the brick's socket, which glusterd puts in /var/run/gluster.
gluster_down+=("for f in $g/run/vols/pellor/*.pid; do tr '\\0' '\\n' </proc/\$(cat \$f)/cmdline | sed -n '/^-S\$/{n;p}' | grep '^/var/run/gluster/' | xargs -r rm -f; done")
for o in performance.stat-prefetch performance.quick-read performance.open-behind; do cli volume set pellor "$o" off >/dev/null; done
cli volume start pellor >/dev/null
for m in a b; do
  nsenter "--net=/run/netns/$ns-$m" glusterfs -N "--volfile-server=$addr" --volfile-id=pellor \
    --entry-timeout=0 --attribute-timeout=0 --negative-timeout=0 "--log-file=$g/log/mnt-$m.log" "$g/mnt-$m" &
  client=$!
  gluster_down+=("umount $g/mnt-$m; kill $client; wait $client")
  for _ in $(seq 300); do grep -q " $g/mnt-$m .* fuse.glusterfs " /proc/self/mountinfo && break; sleep 0.1; done
done
glfs=() glbefore=()
for ((r = 0; r < ROUNDS; r++)); do
  if [[ -n "${PELLOR_BEFORE_BIN:-}" ]]; then
    mkdir -p "$g/mnt-a/before-$r/docs"
    glbefore+=("$(run4 "$PELLOR_BEFORE_BIN" "$g/mnt-a/before-$r" "$ns-a" "$ns-b" "$g/mnt-b/before-$r")")
  fi
  mkdir -p "$g/mnt-a/root-$r/docs"
  glfs+=("$(run4 "$PELLOR_BIN" "$g/mnt-a/root-$r" "$ns-a" "$ns-b" "$g/mnt-b/root-$r")")
done
gl=$(median "${glfs[@]}")
echo "GlusterFS, 64 slugs, 4 processes on 2 machines: ${glfs[*]} -> $gl/s; against 4 on the local disk $(ratio "$gl" "$f")"
if ((${#glbefore[@]})); then
  gb=$(median "${glbefore[@]}")
  echo "lock cost, GlusterFS as above: before ${glbefore[*]} -> $gb/s (changes not kept apart); after/before $(ratio "$gl" "$gb")"
fi
