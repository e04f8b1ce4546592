#!/usr/bin/env bash
# Restores a backup made by backup.sh into a pellor data root.
#
#   systemctl stop pellor
#   ./restore.sh [--owner USER:GROUP] [--force] ARCHIVE DATA_ROOT
#   systemctl start pellor
#
# The archive is checked first: it must hold only relative paths under docs/, comments/ and
# history.git/ (no absolute paths, no "..", no links pointing elsewhere). It is unpacked into
# a staging directory inside the data root, DATA_ROOT/.restore-<UTC time>.<random>/ (on the
# same file system, so the moves below are renames); then the current docs/, comments/ and
# history.git/ are moved aside into DATA_ROOT/.pre-restore-<UTC time>.<random>/ and the
# restored ones moved into place, so nothing is lost if the result is not what you wanted.
# Remove the .pre-restore-* directory once done. An archive without history.git/ (of a service
# without the history) leaves the current history.git/ in place: pellor records the restored
# documents in it as changes made on disk.
#
# Stop the service first: comments written between the backup and the restore would be
# lost, and a running service could write into a directory being moved. The script refuses
# when systemd reports pellor.service active, unless --force is given.
#
# --owner sets the owner of the restored comments/ and history.git/ (and group of docs/), for
# example pellor:pellor; as root the default is the owner of the current comments/ directory.
set -euo pipefail

usage() {
  echo "usage: $(basename "$0") [--owner USER:GROUP] [--force] ARCHIVE DATA_ROOT" >&2
  exit 2
}
die() { echo "restore.sh: $*" >&2; exit 1; }

owner=""
force=0
while (($#)); do
  case "$1" in
    --owner)
      # A user and group name (or number), nothing chown could read as an option.
      [[ "${2:-}" =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]*(:[A-Za-z0-9_][A-Za-z0-9_.-]*)?$ ]] || usage
      owner="$2"; shift 2 ;;
    --force) force=1; shift ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
(($# == 2)) || usage
archive="$1"
data_root="$2"

[[ -f "$archive" ]] || die "no such archive: $archive"
[[ -d "$data_root" ]] || die "no such data root: $data_root"
data_root="$(cd "$data_root" && pwd)"

if ((force == 0)) && command -v systemctl >/dev/null 2>&1 &&
   systemctl is-active --quiet pellor.service 2>/dev/null; then
  die "pellor.service is running; stop it first (or pass --force)"
fi

# Every member must be docs, comments, history.git or something below them, given as a
# relative path without "..".
tar -tzf "$archive" >/dev/null 2>&1 || die "$archive is not a readable .tar.gz archive"
bad="$(tar -tzf "$archive" | grep -Ev '^(\./)?(docs|comments|history\.git)(/|$)' | head -n 5 || true)"
[[ -z "$bad" ]] || die "unexpected entries in the archive: $bad"
bad="$(tar -tzf "$archive" | grep -E '(^|/)\.\.(/|$)' | head -n 5 || true)"
[[ -z "$bad" ]] || die "entries with .. in the archive: $bad"
# grep reads the whole listing: with -q it would stop at the first match, and tar, cut off
# (SIGPIPE), would fail the pipeline under pipefail for a good archive.
tar -tzf "$archive" | grep -E '^(\./)?docs/?$' >/dev/null || die "the archive holds no docs directory"
# Only plain files and directories. A link could point outside the data root, and a device
# node or a named pipe among the documents would hand the service a disk to read or a read
# that never ends. backup.sh stores linked documents as the files they point to, so its
# archives hold none of these; anything else is restored by hand.
bad="$(tar -tvzf "$archive" | grep -Ev '^[-d]' | head -n 5 || true)"
[[ -z "$bad" ]] || die "the archive holds links or special files; restore it by hand: $bad"

if [[ -z "$owner" && "$(id -u)" -eq 0 && -d "$data_root/comments" ]]; then
  owner="$(stat -c '%u:%g' "$data_root/comments")"
fi

stamp="$(date -u +%Y%m%dT%H%M%SZ)"
stage="$(mktemp -d "$data_root/.restore-$stamp.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
tar -C "$stage" --no-same-owner --no-same-permissions -xzf "$archive"
[[ -d "$stage/docs" ]] || die "docs in the archive is not a directory"
mkdir -p "$stage/comments"

if [[ -n "$owner" ]]; then
  chown -R "$owner" "$stage/comments"
  [[ -d "$stage/history.git" ]] && chown -R "$owner" "$stage/history.git"
  chown -R "root:${owner#*:}" "$stage/docs"
  find "$stage/docs" -type d -exec chmod 0750 {} +
  find "$stage/docs" -type f -exec chmod 0640 {} +
fi
# docs/ itself keeps the mode it has now (0770 where the service may edit documents).
if [[ -d "$data_root/docs" ]]; then
  chmod --reference="$data_root/docs" "$stage/docs"
fi
chmod 0750 "$stage/comments"

aside="$(mktemp -d "$data_root/.pre-restore-$stamp.XXXXXX")"
chmod 0750 "$aside"
# Put back whatever was moved aside when a step of the swap fails.
rollback() {
  for d in docs comments history.git; do
    if [[ -e "$aside/$d" ]]; then
      rm -rf "${data_root:?}/$d"
      mv "$aside/$d" "$data_root/$d"
    fi
  done
  rmdir "$aside" 2>/dev/null || true
  die "restore failed; the data root is as it was"
}
restored=(docs comments)
[[ -d "$stage/history.git" ]] && restored+=(history.git)
for d in "${restored[@]}"; do
  if [[ -e "$data_root/$d" ]]; then mv "$data_root/$d" "$aside/$d" || rollback; fi
done
for d in "${restored[@]}"; do
  mv "$stage/$d" "$data_root/$d" || rollback
done
echo "restored $archive into $data_root"
echo "the previous ${restored[*]} are in $aside"
