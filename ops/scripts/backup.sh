#!/usr/bin/env bash
# Backs up a pellor data root: its documents (docs/, with docs/ops/), its comments
# (comments/) and the documents' history (history.git/, when there is one), into one
# compressed tar archive.
#
#   ./backup.sh [--keep N] DATA_ROOT [OUTPUT_DIR]
#
# The archive is written as OUTPUT_DIR/pellor-backup-<UTC time>.tar.gz (OUTPUT_DIR defaults to
# the current directory), first under a temporary name and renamed when complete and
# verified, so a half-written backup never carries the final name. With --keep N only the N
# newest backups in OUTPUT_DIR are kept.
#
# The service can keep running: pellor replaces every comments file atomically (a new file
# renamed over the old one), so each file in the archive is complete, either before or after
# any change in progress. Files of replacements in progress (".pellor-tmp-*") are left out.
# Documents that are symbolic links are stored as the files they point to, so the archive
# is complete on its own. The archive's paths are relative (docs/..., comments/...,
# history.git/...), ready for restore.sh.
#
# The history is a git repository whose loose objects pellor packs while it runs: a packing
# moves objects from files it then removes into a new pack, so a copy taken meanwhile could
# miss some. pellor counts in history.git/pellor-packing, odd while it removes files; the
# archive is written again when that count was odd or changed while it was written.
set -euo pipefail

usage() {
  echo "usage: $(basename "$0") [--keep N] DATA_ROOT [OUTPUT_DIR]" >&2
  exit 2
}
die() { echo "backup.sh: $*" >&2; exit 1; }

keep=0
while (($#)); do
  case "$1" in
    --keep) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || usage; keep="$2"; shift 2 ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
(($# >= 1 && $# <= 2)) || usage
data_root="$1"
out_dir="${2:-.}"

[[ -d "$data_root/docs" ]] || die "$data_root has no docs directory; is it a pellor data root?"
mkdir -p -- "$out_dir"
out_dir="$(cd -- "$out_dir" && pwd)"

members=(docs)
[[ -d "$data_root/comments" ]] && members+=(comments)
[[ -d "$data_root/history.git" ]] && members+=(history.git)

stamp="$(date -u +%Y%m%dT%H%M%SZ)"
final="$out_dir/pellor-backup-$stamp.tar.gz"
[[ ! -e "$final" ]] || die "$final exists already"
tmp="$(mktemp "$out_dir/.pellor-backup-$stamp.XXXXXX")"
trap 'rm -f "$tmp"' EXIT

# The history's packing count: odd while a packing removes files.
packing() { cat "$data_root/history.git/pellor-packing" 2>/dev/null || echo 0; }

# A file that vanishes or changes while it is read (a comments file being replaced) makes
# tar warn and exit 1; the copy it took is still a complete file, so that status is fine.
# Temporary files of writes in progress, pellor's pack staging and lock file stay out.
for attempt in 1 2 3 4 5; do
  before="$(packing)"
  # A packing under way removes files for a few milliseconds; an odd count that stays is
  # what a killed process left, and nothing is being removed.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    (( before % 2 == 0 )) && break
    sleep 0.2
    now="$(packing)"
    [[ "$now" == "$before" ]] && continue
    before="$now"
  done
  status=0
  tar -C "$data_root" --dereference --hard-dereference --exclude='.pellor-tmp-*' --exclude='tmp_obj_*' \
    --exclude='history.git/pellor-tmp' --exclude='history.git/pellor-lock' \
    --warning=no-file-changed --warning=no-file-removed \
    -czf "$tmp" "${members[@]}" || status=$?
  ((status <= 1)) || die "tar failed with status $status"
  [[ "$(packing)" == "$before" ]] && break
  ((attempt < 5)) || die "the history was packed during every attempt; try again"
  echo "backup.sh: the history was packed meanwhile; writing the archive again" >&2
done

tar -tzf "$tmp" >/dev/null || die "the new archive does not read back"
chmod 0640 "$tmp"
mv "$tmp" "$final"
trap - EXIT
echo "$final"

if ((keep > 0)); then
  # The names sort by time; remove all but the newest $keep. Only names this script writes
  # count, read NUL-separated so that no other file name can be split into one of them.
  mapfile -d '' -t old < <(find "$out_dir" -maxdepth 1 -type f -name 'pellor-backup-[0-9]*T[0-9]*Z.tar.gz' -printf '%f\0' |
                            sort -rz | tail -zn +"$((keep + 1))")
  for f in "${old[@]}"; do
    rm -f -- "$out_dir/$f"
    echo "removed old backup $out_dir/$f" >&2
  done
fi
