#!/usr/bin/env bash
# Tests of the Debian package, built from a build directory the way `make deb` builds it:
#
#   bash packaging/package_test.sh BUILD_DIR VERSION
#
# - lintian (--pedantic, with its informational tags) finds nothing that the package's
#   overrides do not name;
# - the package holds exactly the files of the install rules, with their modes, a unit equal to
#   the one install.sh writes for the same paths (but for Documentation=, which names the man
#   page and a guide every account can read), the guide and the scripts archive of the build,
#   the build's executable stripped, a copyright file naming every npm package the web
#   client carries, and a man page whose sections and synopsis read as written, naming every
#   flag of `pellor -h`; its control data names the version, the maintainer of the build,
#   the libraries and the conffile; without anyone to name as maintainer, no package is made;
# - installed into a scratch root (dpkg --root, maintainer scripts run outside a chroot with
#   DPKG_ROOT), it creates the account and the data root there with their owners and modes,
#   enables the unit, and touches nothing outside that root;
# - the installed executable, started by hand as the service account with the installed
#   environment file, answers /api/health, hands out the installed guide and archive and
#   writes a comment;
# - removed, it leaves the configuration and the data; purged, only documents and comments
#   (and the account that owns them); installed, upgraded and purged, nothing at all.
#
# The scratch-root parts need root (dpkg --root and the owners it sets).
set -euo pipefail

build="$(realpath "$1")"
version="$2"
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

work="$(mktemp -d)"
chmod 0755 "$work"  # the service account starts the installed executable from below it
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

deb="$work/pellor.deb"
maintainer="Package Test <package-test@pellor.example.org>"
DEBFULLNAME="Package Test" DEBEMAIL=package-test@pellor.example.org \
  bash "$src/packaging/deb.sh" --build "$build" --version "$version" --out "$deb" --work "$work/deb" >/dev/null
# Nobody to name: no DEBFULLNAME or DEBEMAIL, no git identity.
if env -u DEBFULLNAME -u DEBEMAIL GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_DIR="$work/no-git" \
     bash "$src/packaging/deb.sh" --build "$build" --version "$version" --out "$work/nobody.deb" \
     --work "$work/deb-nobody" >/dev/null 2>"$work/nobody.err"; then
  fail "deb.sh made a package without a maintainer"
fi
grep -q "no maintainer for the package" "$work/nobody.err" || fail "deb.sh without a maintainer: $(cat "$work/nobody.err")"

# ---- lintian ----
# Every tag it shows, informational and pedantic ones included, is one the overrides do not
# name (the overrides say why each one is there). Two are let go: the override of a misspelling
# that machine code may or may not hold, unused; and, for a build with the sanitizers (which
# check memory accesses themselves), libc calls that are not fortified.
lintian --pedantic --display-info "$deb" >"$work/lintian" 2>&1 || true
let_go='unused-override spelling-error-in-binary '
grep -q '^PELLOR_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" && let_go+='|hardening-no-fortify-functions '
if grep -E '^[EWIPXO]: ' "$work/lintian" | grep -vE "^.: pellor: ($let_go)" >"$work/lintian.tags"; then
  fail "lintian: $(cat "$work/lintian.tags")"
fi

# ---- what the package holds ----
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { $3 = $4 = $5 = ""; print }' | tr -s ' ' | sort -k3 >"$work/contents"
cat >"$work/want" <<'WANT'
-rw-r----- root/root ./etc/pellor/pellor.env
-rwxr-xr-x root/root ./usr/bin/pellor
-rwxr-xr-x root/root ./usr/lib/pellor/backup.sh
-rwxr-xr-x root/root ./usr/lib/pellor/health-check.sh
-rwxr-xr-x root/root ./usr/lib/pellor/restore.sh
-rw-r--r-- root/root ./usr/lib/systemd/system/pellor.service
lrwxrwxrwx root/root ./usr/share/doc/pellor/DEPLOYMENT.md -> ../../pellor/DEPLOYMENT.md
-rw-r--r-- root/root ./usr/share/doc/pellor/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/pellor/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/pellor
-rw-r--r-- root/root ./usr/share/man/man1/pellor.1.gz
-rw-r--r-- root/root ./usr/share/pellor/DEPLOYMENT.md
-rw-r--r-- root/root ./usr/share/pellor/scripts.zip
WANT
diff "$work/want" "$work/contents" >"$work/diff" || fail "the package's files differ from the install rules' (- wanted, + found): $(cat "$work/diff")"

field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == pellor ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version), want $version"
[[ "$(field Maintainer)" == "$maintainer" ]] || fail "Maintainer: $(field Maintainer), want $maintainer"
# The libraries by the start of their names, which differ between Debian's releases.
for dep in libcurl4 libboost-json1. libre2- passwd; do
  [[ ", $(field Depends), " == *", $dep"* ]] || fail "Depends does not name $dep...: $(field Depends)"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
[[ "$(cat "$work/conffiles")" == /etc/pellor/pellor.env ]] || fail "conffiles: $(cat "$work/conffiles")"

x="$work/x"
dpkg-deb -x "$deb" "$x"
"$src/ops/scripts/install.sh" --root "$work/by-install-sh" --no-binary --bin-path /usr/bin/pellor >/dev/null
unit="$x/usr/lib/systemd/system/pellor.service"
diff <(grep -v '^Documentation=' "$work/by-install-sh/etc/systemd/system/pellor.service") \
     <(grep -v '^Documentation=' "$unit") >"$work/diff" ||
  fail "the packaged unit differs from install.sh's for the same paths: $(cat "$work/diff")"
# Documentation=: the man page, and a guide that every account can read (systemctl help runs
# as the one who asks).
documentation="$(sed -n 's/^Documentation=//p' "$unit")"
[[ "$documentation" == "man:pellor(1) file:/"* ]] || fail "Documentation=$documentation"
for uri in $documentation; do
  [[ "$uri" == file:* ]] || continue
  path="${uri#file:}"
  [[ -f "$x$path" ]] || { fail "Documentation= names $path, which the package does not hold"; continue; }
  [[ "$(stat -L -c %A "$x$path")" == *r?? ]] || fail "Documentation= names $path, which not every account can read"
  dir="$(dirname "$path")"
  while [[ "$dir" != / ]]; do
    [[ "$(stat -c %A "$x$dir")" == *x ]] || fail "Documentation= names $path, below $dir, which is closed to others"
    dir="$(dirname "$dir")"
  done
done
cmp -s "$src/data/docs/ops/DEPLOYMENT.md" "$x/usr/share/pellor/DEPLOYMENT.md" || fail "the packaged guide is not data/docs/ops/DEPLOYMENT.md"
cmp -s "$build/ops/scripts.zip" "$x/usr/share/pellor/scripts.zip" || fail "the packaged archive is not the build's"
build_id() { readelf -n "$1" | sed -n 's/.*Build ID: *//p'; }
[[ -n "$(build_id "$build/pellor")" && "$(build_id "$build/pellor")" == "$(build_id "$x/usr/bin/pellor")" ]] ||
  fail "the packaged executable is not the build's (build ids $(build_id "$build/pellor"), $(build_id "$x/usr/bin/pellor"))"
readelf -S "$x/usr/bin/pellor" | grep -q '\.symtab' && fail "the packaged executable is not stripped"
# The npm packages whose code the web client's bundle carries: web/'s dependencies and theirs,
# without optional and peer ones (types, mostly).
bundled="$(node -e '
  const lock = require(process.argv[1]).packages, seen = new Set();
  const walk = (deps) => Object.keys(deps || {}).forEach((name) => {
    if (seen.has(name)) return;
    seen.add(name);
    walk((lock["node_modules/" + name] || {}).dependencies);
  });
  walk(lock[""].dependencies);
  console.log([...seen].sort().join("\n"));' "$src/web/package-lock.json")"
[[ -n "$bundled" ]] || fail "found no dependencies of the web client"
for name in $bundled; do
  grep -q "^Files:.* web/node_modules/$name/\*" "$x/usr/share/doc/pellor/copyright" ||
    fail "the copyright file does not name $name, which the web client carries"
done
cmp -s "$src/ops/scripts/pellor.env" "$x/etc/pellor/pellor.env" || fail "the packaged environment file is not ops/scripts/pellor.env"
zcat "$x/usr/share/man/man1/pellor.1.gz" >"$work/pellor.1"
grep -q "^\.TH PELLOR \"1\" .* \"pellor $version\"" "$work/pellor.1" || fail "the man page has no title line with the version"
# The man page as man shows it: its sections, and the synopsis line by line (help2man takes a
# line of its include file that is nothing but "[...]" for a section of its own).
MANWIDTH=100 man -l "$work/pellor.1" 2>"$work/man.err" | col -b >"$work/man.txt"
[[ ! -s "$work/man.err" ]] || fail "man: $(cat "$work/man.err")"
sections="$(sed '1d;$d' "$work/man.txt" | grep -E '^[^[:space:]]' | paste -sd '|')"  # but the title and the foot
[[ "$sections" == "NAME|SYNOPSIS|DESCRIPTION|EXIT STATUS|ENVIRONMENT|FILES|SEE ALSO" ]] ||
  fail "the man page's sections are $sections"
synopsis="$(sed -n '/^SYNOPSIS$/,/^[^[:space:]]/{/^[[:space:]]/p}' "$work/man.txt" | sed 's/^[[:space:]]*//' | paste -sd '|')"
[[ "$synopsis" == "pellor [-flag value]...|pellor check [-data dir]" ]] || fail "the man page's synopsis reads $synopsis"
flags="$(env -i "$build/pellor" -h 2>&1 | sed -n 's/^  -\([a-z-]*\)\( .*\)\{0,1\}$/\1/p')"
[[ -n "$flags" ]] || fail "pellor -h lists no flag"
# Every flag in the listing, and in the ENVIRONMENT section (written by hand) the variable of
# every setting but -data: PELLOR_ and the flag's name, or the ORVANE_ name of a sign-in flag.
environment="$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH/p' "$work/pellor.1")"
for flag in $flags; do
  grep -qF -- "\\fB\\-${flag//-/\\-}\\fR" "$work/pellor.1" || fail "the man page does not list -$flag"
  [[ "$flag" == data || "$flag" == version ]] && continue
  var="${flag^^}"
  var="${var//-/_}"
  [[ "$var" == ORVANE_* ]] || var="PELLOR_$var"
  grep -qw -- "$var" <<<"$environment" || fail "the man page's ENVIRONMENT does not name $var (-$flag)"
done

if [[ "$(id -u)" -ne 0 ]]; then
  echo "SKIP: installing into a scratch root needs root" >&2
  ((failures == 0)) || exit 1
  exit 0
fi

# ---- installed into a scratch root ----
scratch() {  # directory: an empty root with dpkg's database and the two account files
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/etc"
  : >"$1/var/lib/dpkg/status"
  : >"$1/var/lib/dpkg/available"
  printf 'root:x:0:0:root:/root:/bin/bash\n' >"$1/etc/passwd"
  printf 'root:x:0:\n' >"$1/etc/group"
}
dpkg_in() {  # root, dpkg arguments...
  local root="$1"; shift
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" >"$work/dpkg.out" 2>&1 ||
    fail "dpkg $* below $root: $(grep -v 'depend\|is not installed' "$work/dpkg.out" | head -c 600)"
}
host_sums="$(md5sum /etc/passwd /etc/group /etc/shadow /etc/gshadow 2>/dev/null)"
host_units="$(ls -A /etc/systemd/system 2>/dev/null || true)"

r="$work/root"
scratch "$r"
dpkg_in "$r" -i "$deb"
account="$(grep '^pellor:' "$r/etc/passwd" || true)"
[[ "$account" == pellor:*:*:*:*:/var/lib/pellor:/usr/sbin/nologin ]] || fail "no service account in the scratch root: $account"
uid="$(cut -d: -f3 <<<"$account")"
gid="$(grep '^pellor:' "$r/etc/group" | cut -d: -f3)"
[[ -n "$uid" && -n "$gid" ]] || fail "no service account or group in the scratch root"
while read -r want path; do
  got="$(stat -c "%a:%u:%g" "$r$path" 2>/dev/null || echo missing)"
  want="${want//uid/$uid}"
  [[ "$got" == "${want//gid/$gid}" ]] || fail "$path: mode and owners $got, want ${want//gid/$gid}"
done <<'OWNERS'
750:uid:gid /var/lib/pellor
750:uid:gid /var/lib/pellor/comments
750:uid:gid /var/lib/pellor/history.git
750:0:gid /var/lib/pellor/docs
750:0:gid /var/lib/pellor/docs/ops
640:0:gid /etc/pellor/pellor.env
OWNERS
[[ -L "$r/etc/systemd/system/multi-user.target.wants/pellor.service" ]] || fail "the unit is not enabled in the scratch root"
[[ "$(md5sum /etc/passwd /etc/group /etc/shadow /etc/gshadow 2>/dev/null)" == "$host_sums" ]] || fail "installing below a root changed the host's accounts"
[[ "$(ls -A /etc/systemd/system 2>/dev/null || true)" == "$host_units" ]] || fail "installing below a root changed the host's units"

# ---- the installed executable, by hand, as the service account ----
data="$r/var/lib/pellor"
: >"$work/log"  # there before the executable writes to it, for the loop below
env -i $(grep -E '^[A-Z_]+=' "$r/etc/pellor/pellor.env") \
  setpriv --reuid="$uid" --regid="$gid" --clear-groups \
  "$r/usr/bin/pellor" -addr 127.0.0.1:0 -data "$data" >"$work/log" 2>&1 &
pid=$!
base=""
for _ in $(seq 200); do
  addr="$(sed -n 's/.*msg="pellor listening" addr=\([0-9.]*:[0-9]*\).*/\1/p' "$work/log")"
  [[ -n "$addr" ]] && { base="http://$addr"; break; }
  sleep 0.05
done
if [[ -z "$base" ]]; then
  fail "the installed executable did not start: $(tail -n 5 "$work/log")"
else
  health="$(curl -fsS "$base/api/health")" || fail "GET /api/health failed"
  grep -q '"status": "ok"' <<<"$health" || fail "health: $health"
  grep -qF "\"data_root\": \"$data\"" <<<"$health" || fail "health names another data root: $health"
  curl -fsS -o "$work/guide" "$base/api/ops/docs" && cmp -s "$work/guide" "$src/data/docs/ops/DEPLOYMENT.md" ||
    fail "GET /api/ops/docs is not the installed guide"
  curl -fsS -o "$work/archive" "$base/api/ops/scripts" && cmp -s "$work/archive" "$build/ops/scripts.zip" ||
    fail "GET /api/ops/scripts is not the installed archive"
  printf '# Hello\n' >"$data/docs/hello.md"
  chmod 0640 "$data/docs/hello.md" && chown "0:$gid" "$data/docs/hello.md"
  code="$(curl -sS -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
          -d '{"role":"operator","content":"Installed from the package."}' "$base/api/docs/hello/comments")"
  [[ "$code" == 201 ]] || fail "the service account could not write a comment: $code $(tail -n 2 "$work/log")"
  kill -TERM "$pid"
  wait "$pid" || fail "the installed executable did not stop cleanly: $(tail -n 3 "$work/log")"
  pid=""
fi
[[ "$(stat -c %u "$data/comments/hello-comments.json" 2>/dev/null)" == "$uid" ]] || fail "the comments file does not belong to the service account"

# ---- removed, then purged ----
dpkg_in "$r" -r pellor
for gone in /usr/bin/pellor /usr/lib/systemd/system/pellor.service /usr/share/pellor/scripts.zip; do
  [[ ! -e "$r$gone" ]] || fail "remove left $gone"
done
[[ -f "$r/etc/pellor/pellor.env" && -f "$data/comments/hello-comments.json" ]] || fail "remove took the configuration or the data"
dpkg_in "$r" -P pellor
[[ ! -e "$r/etc/pellor" ]] || fail "purge left /etc/pellor"
[[ ! -e "$data/docs/ops" ]] || fail "purge left docs/ops: $(ls -A "$data/docs/ops")"
[[ -f "$data/comments/hello-comments.json" && -f "$data/docs/hello.md" ]] || fail "purge took documents or comments"
grep -q '^pellor:' "$r/etc/passwd" || fail "purge removed the account that owns the comments"

# Installed twice (the second time as an upgrade of the first), then purged: nothing is left.
r="$work/root2"
scratch "$r"
dpkg_in "$r" -i "$deb"
ops="$r/var/lib/pellor/docs/ops"
# The guide and the archive are copies (pellor serves no link out of its data root); an
# upgrade refreshes a copy nobody changed and keeps one that was changed, and so does purge.
for f in DEPLOYMENT.md scripts.zip; do
  [[ -f "$ops/$f" && ! -L "$ops/$f" ]] && cmp -s "$ops/$f" "$r/usr/share/pellor/$f" || fail "docs/ops/$f is no copy of the packaged file"
done
printf 'stale\n' >"$ops/DEPLOYMENT.md" && sha256sum <"$ops/DEPLOYMENT.md" | cut -d' ' -f1 >"$ops/.DEPLOYMENT.md.packaged"
printf 'mine\n' >"$ops/scripts.zip"
dpkg_in "$r" -i "$deb"
[[ "$(grep -c '^pellor:' "$r/etc/passwd")" == 1 ]] || fail "the upgrade added a second account"
cmp -s "$ops/DEPLOYMENT.md" "$r/usr/share/pellor/DEPLOYMENT.md" || fail "the upgrade did not refresh the unchanged copy of the guide"
[[ "$(cat "$ops/scripts.zip")" == mine ]] || fail "the upgrade replaced an archive the operator changed"
dpkg_in "$r" -P pellor
[[ "$(cat "$ops/scripts.zip" 2>/dev/null)" == mine ]] || fail "purge removed an archive the operator changed"
rm -f "$ops/scripts.zip"
rmdir "$ops" "$r/var/lib/pellor/docs" "$r/var/lib/pellor/comments" "$r/var/lib/pellor/history.git" "$r/var/lib/pellor" 2>/dev/null || true
userdel --prefix "$r" pellor 2>/dev/null || true
groupdel --prefix "$r" pellor 2>/dev/null || true
left="$(cd "$r" && find . -path ./var/lib/dpkg -prune -o -name '*pellor*' -print | head -n 5 | tr '\n' ' ')"
[[ -z "$left" ]] || fail "install, upgrade and purge left $left"
grep -q '^pellor:' "$r/etc/passwd" "$r/etc/group" && fail "install, upgrade and purge left the account"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "package: all checks passed"
