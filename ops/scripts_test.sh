#!/usr/bin/env bash
# Tests of the operations scripts and of the archive rule:
#
#   bash ops/scripts_test.sh CMAKE ops/scripts.cmake [ZIP]
#
# - the archive is the same whatever the sources' times, modes and the umask, and holds what
#   the guide's install needs;
# - install.sh (staged with --root) fills in the unit and refuses paths and names that the
#   unit would misread; on a host it refuses before any change when systemd or a tool it
#   calls is missing, and --dry-run prints its steps and changes nothing;
# - backup.sh and restore.sh round-trip a data root with its history, --keep removes only old
#   backups, a packing left half done does not stop a backup, and restore.sh refuses archives
#   with links, special files or paths outside docs/, comments/ and history.git/.
set -euo pipefail

cmake_bin="$1"
rule="$2"
zip_bin="${3:-}"
[[ "$zip_bin" == *NOTFOUND* ]] && zip_bin=""
ops="$(cd "$(dirname "$rule")" && pwd)"
scripts="$ops/scripts"
guide="$ops/../data/docs/ops/DEPLOYMENT.md"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_status() {  # want, description, command...
  local want="$1" what="$2"; shift 2
  local got=0
  "$@" >"$work/out" 2>&1 || got=$?
  if [[ "$got" != "$want" ]]; then fail "$what: exit $got, want $want: $(head -c 400 "$work/out")"; fi
}

# ---- the archive ----
pack() {  # ops dir, output
  local args=(-DMODE=pack "-DSRC=$1" "-DGUIDE=$guide" "-DSTAGE=$2.stage" "-DOUT=$2")
  [[ -n "$zip_bin" ]] && args+=("-DZIP=$zip_bin")
  "$cmake_bin" "${args[@]}" -P "$rule"
}
cp -R "$ops" "$work/opsA"
cp -R "$ops" "$work/opsB"
touch -d '2001-02-03 04:05:06' "$work/opsB/scripts/"*
chmod 0700 "$work/opsB/scripts/"*
pack "$work/opsA" "$work/a.zip"
(umask 077 && TZ=Asia/Tokyo pack "$work/opsB" "$work/b.zip")
cmp -s "$work/a.zip" "$work/b.zip" || fail "the archive depends on the sources' times or modes"
mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$work/a.zip")
diff -r "$scripts" "$work/unpacked/scripts" >/dev/null || fail "the archive does not hold the sources as they are"
cmp -s "$guide" "$work/unpacked/docs/ops/DEPLOYMENT.md" || fail "the archive does not hold the guide as docs/ops/DEPLOYMENT.md"
for f in "$work/unpacked/scripts/"* "$work/unpacked/docs/ops/DEPLOYMENT.md"; do
  want=644
  [[ "$f" == *.sh ]] && want=755
  [[ "$(stat -c %a "$f")" == "$want" ]] || fail "$(basename "$f") unpacks with mode $(stat -c %a "$f"), want $want"
done

# ---- install.sh, staged ----
printf '#!/bin/sh\n' >"$work/pellor"
chmod +x "$work/pellor"
# The guide's install, word for word, in the unpacked archive beside the executable: the
# unit's Documentation= must then name a file that is there.
cp "$work/pellor" "$work/unpacked/pellor"
(cd "$work/unpacked" && ./scripts/install.sh --root "$work/from-archive" --binary ./pellor --docs ./docs) >"$work/out" 2>&1 ||
  fail "the guide's install from the unpacked archive fails: $(head -c 400 "$work/out")"
doc="$(sed -n 's|^Documentation=file:||p' "$work/from-archive/etc/systemd/system/pellor.service")"
cmp -s "$work/from-archive$doc" "$guide" || fail "the unit's Documentation= ($doc) is not the guide after an install from the archive"
stage="$work/stage"
expect_status 0 "staged install" "$scripts/install.sh" --root "$stage" --binary "$work/pellor" \
  --data-dir /srv/pellor-data --user docs-svc
unit="$stage/etc/systemd/system/pellor.service"
grep -qx 'ExecStart=/usr/local/bin/pellor -data /srv/pellor-data' "$unit" || fail "unit without the chosen paths"
{ grep -qx 'User=docs-svc' "$unit" && grep -qx 'Group=docs-svc' "$unit"; } || fail "unit without the chosen user"
grep -q '@[A-Z_]*@' "$unit" && fail "unit with a placeholder left"
[[ -d "$stage/srv/pellor-data/comments" && -x "$stage/usr/local/bin/pellor" ]] || fail "staged tree incomplete"
# Run again (an upgrade), it keeps the mode an operator gave docs/ to let the service edit.
chmod 0770 "$stage/srv/pellor-data/docs"
expect_status 0 "staged install run again" "$scripts/install.sh" --root "$stage" --binary "$work/pellor" \
  --data-dir /srv/pellor-data --user docs-svc
[[ "$(stat -c %a "$stage/srv/pellor-data/docs")" == 770 ]] || fail "a second install changed the mode of docs/"
for bad in "--data-dir=/srv/with space" $'--data-dir=/srv/x\nExecStartPre=/bin/sh' "--data-dir=/srv/%h" \
           "--data-dir=relative/dir" "--bin-path=/usr/bin/a;b" "--env-file=/etc/\$x" "--user=Root" \
           "--user=a b" "--group=-x"; do
  expect_status 1 "install.sh refuses ${bad@Q}" "$scripts/install.sh" --root "$work/refused" --binary "$work/pellor" \
    "${bad%%=*}" "${bad#*=}"
done
[[ ! -e "$work/refused/etc" ]] || fail "a refused install wrote files"
expect_status 0 "staged dry run" "$scripts/install.sh" --dry-run --root "$work/dry-stage" --binary "$work/pellor"
grep -q "^would write $work/dry-stage/etc/systemd/system/pellor.service:" "$work/out" || fail "the staged dry run does not show the unit"
[[ ! -e "$work/dry-stage" ]] || fail "the staged dry run created files"

# ---- install.sh on a host: its checks and the dry run ----
# Each case runs in a private mount namespace with an empty /run (holding /run/systemd/system
# only when the case wants a host that runs systemd) and an empty /etc/systemd/system, and
# with stand-ins for the tools that change accounts, owners or systemd's state, which only
# note their calls: whatever the script does, nothing reaches the host. The targets lie in
# $work/host, which must stay absent.
host_case() {  # want status, systemd yes|no, tool to take away or "", install.sh arguments...
  local want="$1" systemd="$2" missing="$3"; shift 3
  local bin="$work/bin-$missing" dir tool
  if [[ ! -d "$bin" ]]; then
    mkdir -p "$bin"
    for tool in groupadd useradd chown systemctl; do
      [[ "$tool" == "$missing" ]] && continue
      printf '#!/bin/sh\necho "$(basename "$0") $*" >>"%s/calls"\n' "$work" >"$bin/$tool"
      chmod +x "$bin/$tool"
    done
    # Every other command of the usual directories, the first of each name.
    find /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin -maxdepth 1 ! -type d -executable \
         ! -name "$missing" ! -name groupadd ! -name useradd ! -name chown ! -name systemctl 2>/dev/null |
      awk -F/ '!seen[$NF]++' | (cd "$bin" && xargs -d '\n' ln -s -t .)
  fi
  : >"$work/calls"
  local got=0
  PATH="$bin" unshare -m bash -c '
    mount -t tmpfs tmpfs /run
    [[ "$1" == yes ]] && mkdir -p /run/systemd/system
    [[ -d /etc/systemd/system ]] && mount -t tmpfs tmpfs /etc/systemd/system
    shift
    status=0
    "$@" || status=$?
    ls -A /etc/systemd/system >"$UNIT_DIR_LIST" 2>/dev/null || true
    exit "$status"' _ "$systemd" "$scripts/install.sh" --binary "$work/pellor" --bin-path "$work/host/bin/pellor" \
      --data-dir "$work/host/data" --env-file "$work/host/etc/pellor.env" --user pellortest "$@" \
      >"$work/out" 2>&1 || got=$?
  local what="install.sh (systemd $systemd${missing:+, no $missing}) $*"
  [[ "$got" == "$want" ]] || fail "$what: exit $got, want $want: $(head -c 400 "$work/out")"
  [[ ! -e "$work/host" ]] || fail "$what: wrote $(find "$work/host" | head -n 3 | tr '\n' ' ')"
  [[ ! -s "$work/calls" ]] || fail "$what: called $(tr '\n' ';' <"$work/calls")"
  [[ ! -s "$work/unit-dir" ]] || fail "$what: wrote into /etc/systemd/system: $(cat "$work/unit-dir")"
}
export UNIT_DIR_LIST="$work/unit-dir"
if [[ "$(id -u)" -eq 0 ]] && unshare -m true 2>/dev/null; then
  host_case 1 no ""
  grep -q 'does not run systemd.*nothing was changed' "$work/out" || fail "no clear refusal without systemd: $(cat "$work/out")"
  host_case 1 no "" --dry-run
  grep -q 'does not run systemd' "$work/out" || fail "the dry run does not refuse without systemd"
  for tool in systemctl useradd curl; do
    host_case 1 yes "$tool"
    grep -q "missing tools: $tool; nothing was changed" "$work/out" || fail "no refusal naming $tool: $(cat "$work/out")"
  done
  host_case 0 yes "" --dry-run
  for line in "would run: groupadd --system pellortest" \
              "would run: useradd --system --gid pellortest --home-dir $work/host/data" \
              "would run: install -m 0755 -- $work/pellor $work/host/bin/pellor.new." \
              "would run: chown pellortest:pellortest $work/host/data $work/host/data/comments $work/host/data/history.git" \
              "would run: install -m 0640 $scripts/pellor.env $work/host/etc/pellor.env" \
              "would write /etc/systemd/system/pellor.service:" \
              "    ExecStart=$work/host/bin/pellor -data $work/host/data" \
              "would run: systemctl daemon-reload" "would run: systemctl enable pellor.service" \
              "would run: systemctl restart pellor.service" \
              "would wait up to 20 seconds for http://127.0.0.1:8080/api/health"; do
    grep -qF -- "$line" "$work/out" || fail "the dry run does not say: $line"
  done
  grep -q '^    StateDirectory' "$work/out" && fail "the dry run's unit keeps StateDirectory= for a data root outside /var/lib"
else
  echo "SKIP: install.sh's host checks need root and unshare" >&2
fi

# ---- backup.sh and restore.sh ----
data="$work/data"
mkdir -p "$data/docs/ops" "$data/comments"
printf '# A\n' >"$data/docs/a.md"
printf 'guide\n' >"$data/docs/ops/DEPLOYMENT.md"
printf '[]\n' >"$data/comments/a-comments.json"
printf 'partial' >"$data/comments/.pellor-tmp-123"
# The history as pellor leaves it, with the count of a packing a kill cut short (odd).
mkdir -p "$data/history.git/objects/ab" "$data/history.git/refs/heads" "$data/history.git/pellor-tmp/pack-x"
printf 'ref: refs/heads/main\n' >"$data/history.git/HEAD"
printf '%040d\n' 1 >"$data/history.git/refs/heads/main"
printf 'object' >"$data/history.git/objects/ab/cdef"
printf 'half' >"$data/history.git/objects/tmp_obj_1234"
printf 'staged' >"$data/history.git/pellor-tmp/pack-x/pack-1.pack"
printf '7\n' >"$data/history.git/pellor-packing"
printf '# Linked\n' >"$work/outside.md"
ln -s "$work/outside.md" "$data/docs/linked.md"
backups="$work/backups"
mkdir -p "$backups"
touch "$backups/pellor-backup-20000101T000000Z.tar.gz" "$backups/keep-me.tar.gz"
touch "$backups/"$'pellor-backup-1T1\nkeep-me.tar.gz'
expect_status 0 "backup" "$scripts/backup.sh" --keep 1 "$data" "$backups"
archive="$(head -n 1 "$work/out")"
[[ -f "$archive" ]] || fail "backup printed no archive: $archive"
[[ ! -e "$backups/pellor-backup-20000101T000000Z.tar.gz" ]] || fail "--keep 1 kept an older backup"
[[ -e "$backups/keep-me.tar.gz" ]] || fail "--keep removed a file it did not write"
tar -tzf "$archive" | grep -q 'pellor-tmp' && fail "backup holds a temporary file"
# grep reads the whole listing (with -q, tar cut off would fail the pipeline).
tar -tzf "$archive" | grep 'tmp_obj_' >/dev/null && fail "backup holds an object being written"
tar -tzf "$archive" | grep -x 'history.git/objects/ab/cdef' >/dev/null || fail "backup lacks the history"
cd "$work"
expect_status 0 "backup into a directory named like an option" "$scripts/backup.sh" -- "$data" -out
cd - >/dev/null

target="$work/target"
mkdir -p "$target/docs" "$target/comments"
printf 'old\n' >"$target/docs/old.md"
chmod 0770 "$target/docs"
expect_status 0 "restore" "$scripts/restore.sh" --force "$archive" "$target"
[[ "$(stat -c %a "$target/docs")" == 770 ]] || fail "restore changed the mode of docs/"
{ cmp -s "$target/docs/a.md" "$data/docs/a.md" &&
  cmp -s "$target/comments/a-comments.json" "$data/comments/a-comments.json" &&
  cmp -s "$target/history.git/refs/heads/main" "$data/history.git/refs/heads/main"; } || fail "restore did not bring back the files"
[[ -f "$target/docs/linked.md" && ! -L "$target/docs/linked.md" ]] || fail "a linked document is not restored as a file"
[[ ! -e "$target/docs/old.md" ]] || fail "restore kept a document of the previous state"
ls "$target"/.pre-restore-*/docs/old.md >/dev/null 2>&1 || fail "the previous state is not kept aside"

# Archives restore.sh must refuse, each beside an otherwise valid tree.
refuse() {  # description, setup commands run in a fresh tree
  local what="$1" tree="$work/refuse-tree"
  rm -rf "$tree" && mkdir -p "$tree/docs" "$tree/comments" && printf '# A\n' >"$tree/docs/a.md"
  (cd "$tree" && eval "$2")
  tar -C "$tree" -czf "$work/refuse.tar.gz" "${@:3}"
  expect_status 1 "restore.sh refuses $what" "$scripts/restore.sh" --force "$work/refuse.tar.gz" "$target"
}
refuse "a symbolic link" 'ln -s /etc/passwd docs/p.md' docs comments
refuse "a hard link" 'ln docs/a.md docs/b.md' docs comments
refuse "a named pipe" 'mkfifo docs/f.md' docs comments
refuse "an entry outside docs and comments" 'mkdir etc && : >etc/x' docs comments etc
refuse "a link in the history" 'mkdir history.git && ln -s /etc history.git/objects' docs comments history.git
refuse "a docs that is a file" 'rm -r docs && : >docs' docs comments
expect_status 2 "restore.sh refuses an owner that reads as an option" "$scripts/restore.sh" --force \
  --owner --reference=/ "$archive" "$target"
cmp -s "$target/docs/a.md" "$data/docs/a.md" || fail "a refused restore changed the data root"
# A backup without a history (of a service that had it off) leaves the history in place.
plain="$work/plain"
mkdir -p "$plain/docs" "$backups/plain"
printf '# Plain\n' >"$plain/docs/p.md"
expect_status 0 "backup without a history" "$scripts/backup.sh" "$plain" "$backups/plain"
expect_status 0 "restore without a history" "$scripts/restore.sh" --force "$(head -n 1 "$work/out")" "$target"
cmp -s "$target/history.git/refs/heads/main" "$data/history.git/refs/heads/main" || fail "a restore without a history removed the history"
[[ -f "$target/docs/p.md" ]] || fail "the restore without a history did not restore"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "ops scripts: all checks passed"
