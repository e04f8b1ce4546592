#!/usr/bin/env bash
# Builds the Debian package of pellor from a configured and built CMake build directory:
#
#   packaging/deb.sh --build DIR --version VERSION --out FILE.deb [--compression xz|gzip|none]
#                    [--maintainer "NAME <ADDRESS>"] [--work DIR]
#
# The files are those of `cmake --install DIR --prefix /usr` (see packaging/install.cmake),
# the executable stripped and the man page compressed, with the copyright file and lintian
# overrides of packaging/debian/ and a changelog entry for this version; the control data
# comes from here: the dependencies that dpkg-shlibdeps reads off the executable, the
# environment file as the one conffile, and the maintainer scripts of packaging/debian/,
# which create the account "pellor" and the data root /var/lib/pellor, and enable and start
# pellor.service where systemd runs. `make deb` calls it for the release build.
#
# The maintainer is --maintainer when given (CMake's PELLOR_DEB_MAINTAINER for `make deb`),
# else, as Debian's own tools take it, DEBFULLNAME with DEBEMAIL (or DEBEMAIL alone in the
# form "NAME <ADDRESS>"), else git's user.name and user.email of the source tree: whoever
# builds the package answers for it. Without any of them it stops.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build=""
version=""
out=""
compression=xz
maintainer=""
work=""

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}" >&2
  exit 2
}
die() { echo "deb.sh: $*" >&2; exit 1; }

while (($#)); do
  case "$1" in
    --build) build="${2:?}"; shift 2 ;;
    --version) version="${2:?}"; shift 2 ;;
    --out) out="${2:?}"; shift 2 ;;
    --compression) compression="${2:?}"; shift 2 ;;
    --maintainer) maintainer="${2:?}"; shift 2 ;;
    --work) work="${2:?}"; shift 2 ;;
    -h|--help) usage ;;
    *) usage ;;
  esac
done
[[ -n "$build" && -n "$version" && -n "$out" ]] || usage
[[ "$version" =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] || die "not a Debian version: $version"
[[ "$compression" =~ ^(xz|gzip|none)$ ]] || die "--compression is xz, gzip or none"
for tool in cmake dpkg dpkg-deb dpkg-shlibdeps gzip md5sum strip; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/bootstrap installs it)"
done
[[ -f "$build/CMakeCache.txt" ]] || die "$build is not a CMake build directory"
if [[ -z "$maintainer" ]]; then
  if [[ -n "${DEBEMAIL:-}" && -n "${DEBFULLNAME:-}" ]]; then
    maintainer="$DEBFULLNAME <$DEBEMAIL>"
  elif [[ "${DEBEMAIL:-}" == *" <"*@*">" ]]; then
    maintainer="$DEBEMAIL"
  else
    name="$(git -C "$here/.." config user.name 2>/dev/null || true)"
    email="$(git -C "$here/.." config user.email 2>/dev/null || true)"
    if [[ -n "$name" && -n "$email" ]]; then maintainer="$name <$email>"; fi
  fi
fi
[[ "$maintainer" =~ ^[^\<\>]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] ||
  die "no maintainer for the package: set DEBFULLNAME and DEBEMAIL, or -DPELLOR_DEB_MAINTAINER='NAME <ADDRESS>' for make deb (got \"$maintainer\")"
work="${work:-$build/deb}"

rm -rf "$work"
pkg="$work/debian/pellor"  # where dpkg-shlibdeps expects a package's files
mkdir -p "$pkg"
DESTDIR="$pkg" cmake --install "$build" --prefix /usr >/dev/null
[[ -x "$pkg/usr/bin/pellor" ]] || die "the build holds no executable; build it first"
[[ -f "$pkg/usr/share/man/man1/pellor.1" ]] || die "the build holds no man page (is help2man installed?)"
gzip -9n "$pkg/usr/share/man/man1/pellor.1"
# As dh_strip strips: the symbol tables and the compiler's notes go, the build id stays.
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$pkg/usr/bin/pellor"
doc="$pkg/usr/share/doc/pellor"
install -m 0644 "$here/debian/copyright" "$doc/copyright"
release="$(. /etc/os-release && echo "${VERSION_ID:-}")"
install -D -m 0644 "$here/debian/lintian-overrides" "$pkg/usr/share/lintian/overrides/pellor"
if [[ -n "$release" && -f "$here/debian/lintian-overrides.$release" ]]; then
  { echo; cat "$here/debian/lintian-overrides.$release"; } >>"$pkg/usr/share/lintian/overrides/pellor"
fi
# One entry for this version, dated at the source's last commit (as the man page is).
epoch="${SOURCE_DATE_EPOCH:-$(git -C "$here/.." log -1 --format=%ct 2>/dev/null || date +%s)}"
{
  printf 'pellor (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * %s, built from its sources.\n\n' "$("$pkg/usr/bin/pellor" -version)"
  printf ' -- %s  %s\n' "$maintainer" "$(LC_ALL=C date -u -R -d "@$epoch")"
} | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
find "$pkg" -type d -exec chmod 0755 {} +

mkdir -m 0755 "$pkg/DEBIAN"
install -m 0755 "$here/debian/postinst" "$here/debian/prerm" "$here/debian/postrm" "$pkg/DEBIAN/"
printf '/etc/pellor/pellor.env\n' >"$pkg/DEBIAN/conffiles"

: >"$work/debian/control"  # dpkg-shlibdeps wants one, and reads nothing from it here
depends="$(cd "$work" && dpkg-shlibdeps -O debian/pellor/usr/bin/pellor | sed -n 's/^shlibs:Depends=//p')"
[[ -n "$depends" ]] || die "dpkg-shlibdeps found no dependencies"
size="$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)"
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: pellor
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends, passwd
Recommends: curl
Section: web
Priority: optional
Description: segmented documentation and audience feedback
 pellor serves the Markdown documents of a flat-file data directory through a
 JSON API and an embedded web client, shows each document to one of three
 audiences at a time (users, operators, developers), and keeps the feedback
 readers leave on every document.
 .
 The package runs it as the systemd service pellor.service under the account
 pellor, on 127.0.0.1:8080 (/etc/pellor/pellor.env) with the data root
 /var/lib/pellor. The deployment guide is /usr/share/doc/pellor/DEPLOYMENT.md.
CONTROL
(cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"

mkdir -p "$(dirname "$out")"
dpkg-deb --root-owner-group "-Z$compression" --build "$pkg" "$out" >/dev/null
echo "$out"
