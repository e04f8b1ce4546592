#!/usr/bin/env bash
# Tests of scripts/pinned-node against a registry of its own (file:// tarballs): the node of
# this machine's architecture and npm installed from a lock file, with npm and npx run by
# that node and that node first on PATH for what they start; a tarball that is not the one the
# lock pins refused, leaving the earlier installation as it was.
#
#   bash scripts/pinned_node_test.sh
#
# The stand-in "node" is the Node found on PATH; the stand-in npm prints what it runs with.
set -euo pipefail

src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
real_node="$(command -v node || true)"
if [[ -z "$real_node" ]]; then
  echo "SKIP: no node on PATH to package" >&2
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

arch="$("$real_node" -p process.arch)"
sri() { echo "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w 0)"; }
pack() {  # name, version, staging dir: the tarball as the registry lays it out
  mkdir -p "$work/registry/$1/-"
  tar -czf "$work/registry/$1/-/$1-$2.tgz" -C "$3" package
}
mkdir -p "$work/node/package/bin" "$work/npm/package/bin"
cp "$real_node" "$work/node/package/bin/node"
for tool in npm npx; do
  printf '%s\n' "console.log('$tool', process.execPath, process.env.PATH.split(':')[0], process.argv.slice(2).join(' '))" \
    >"$work/npm/package/bin/$tool-cli.js"
done
pack "node-linux-$arch" 1.0.0 "$work/node"
pack npm 2.0.0 "$work/npm"
cat >"$work/node.lock" <<LOCK
# a comment line
node-linux-$arch 1.0.0 $(sri "$work/registry/node-linux-$arch/-/node-linux-$arch-1.0.0.tgz")
npm 2.0.0 $(sri "$work/registry/npm/-/npm-2.0.0.tgz")
LOCK
export npm_config_registry="file://$work/registry/"

dir="$work/build/node"
"$src/scripts/pinned-node" "$work/node.lock" "$dir" 2>"$work/err" || fail "pinned-node: $(cat "$work/err")"
[[ "$("$dir/bin/node" -p 1+1 2>&1)" == 2 ]] || fail "bin/node does not run"
cmp -s "$work/node.lock" "$dir/node.lock" || fail "no copy of the lock file in the installation"
# Run from elsewhere, with another PATH, through a symbolic link: still that node, first on PATH.
ln -s "$dir/bin/npm" "$work/npm-link"
for cmd in "$work/npm-link" "$dir/bin/npx"; do
  tool=npm
  [[ $cmd == */npx ]] && tool=npx
  want="$tool $dir/bin/node $dir/bin a b"
  got="$(cd / && PATH=/usr/bin:/bin "$cmd" a b 2>&1)" || true
  [[ "$got" == "$want" ]] || fail "$cmd: $got, want $want"
done

# A tarball other than the pinned one (the registry's npm changed): refused, nothing replaced.
printf 'changed\n' >"$work/npm/package/bin/extra"
pack npm 2.0.0 "$work/npm"
printf 'mine\n' >"$dir/marker"
if "$src/scripts/pinned-node" "$work/node.lock" "$dir" 2>"$work/err"; then
  fail "pinned-node installed a tarball whose integrity is not the pinned one"
fi
grep -q "is not the tarball .* pins" "$work/err" || fail "the refusal says: $(cat "$work/err")"
[[ -f "$dir/marker" && ! -e "$dir.new" ]] || fail "a refused download touched the installation"
# A lock file without the package it needs.
grep -v '^npm ' "$work/node.lock" >"$work/no-npm.lock"
if "$src/scripts/pinned-node" "$work/no-npm.lock" "$dir" 2>"$work/err"; then
  fail "pinned-node went on without npm in the lock file"
fi
grep -q "pins no npm" "$work/err" || fail "without npm in the lock file: $(cat "$work/err")"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "pinned-node: all checks passed"
