#!/usr/bin/env bash
# Installs pellor as a systemd service.
#
#   sudo ./install.sh --binary ./pellor [--docs ./docs] [--data-dir /var/lib/pellor]
#   ./install.sh --dry-run --binary ./pellor ...     prints what it would do, changes nothing
#
# Before it changes anything it checks that the host runs systemd and that every tool it
# calls is there; a host without systemd gets a refusal and stays as it was.
#
# What it does, each step skipped when already done (safe to run again for an upgrade):
#   - creates the system user and group (default "pellor") that the service runs as;
#   - installs the executable (default /usr/local/bin/pellor);
#   - creates the data root with docs/ and comments/ (default /var/lib/pellor); the data root
#     and comments/ belong to the service, docs/ to root, only readable by the service;
#   - optionally copies a tree of documents into docs/ (--docs DIR, existing files kept
#     unless --overwrite-docs); the scripts archive carries docs/ops/DEPLOYMENT.md for it;
#   - writes the environment file (default /etc/pellor/pellor.env, mode 0640) unless it exists;
#   - installs the unit /etc/systemd/system/pellor.service, reloads systemd, enables and
#     (re)starts the service, and waits for GET /api/health to answer.
#
# --root DIR installs into DIR instead of / (no user, no systemctl): to review the files or
# to stage them for another host.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

binary=""
docs_src=""
overwrite_docs=0
data_dir="/var/lib/pellor"
bin_path="/usr/local/bin/pellor"
env_file="/etc/pellor/pellor.env"
unit_path="/etc/systemd/system/pellor.service"
user="pellor"
group=""
dest_root=""
start=1
dry_run=0

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"
  cat <<USAGE
Options:
  --binary PATH      the pellor executable to install (required unless --no-binary)
  --no-binary        keep the installed executable (change configuration only)
  --docs DIR         copy the documents of DIR (including DIR/ops) into the data root
  --overwrite-docs   replace documents that already exist
  --data-dir DIR     data root (default $data_dir)
  --bin-path PATH    where the executable goes (default $bin_path)
  --env-file PATH    environment file (default $env_file)
  --user NAME        service user (default $user); --group NAME (default: same as user)
  --root DIR         install below DIR; no user creation, no systemctl
  --no-start         install and enable, but do not (re)start the service
  --dry-run          check everything, print each step it would take, change nothing
USAGE
}

die() { echo "install.sh: $*" >&2; exit 1; }

no_binary=0
while (($#)); do
  case "$1" in
    --binary) binary="${2:?--binary needs a path}"; shift 2 ;;
    --no-binary) no_binary=1; shift ;;
    --docs) docs_src="${2:?--docs needs a directory}"; shift 2 ;;
    --overwrite-docs) overwrite_docs=1; shift ;;
    --data-dir) data_dir="${2:?}"; shift 2 ;;
    --bin-path) bin_path="${2:?}"; shift 2 ;;
    --env-file) env_file="${2:?}"; shift 2 ;;
    --user) user="${2:?}"; shift 2 ;;
    --group) group="${2:?}"; shift 2 ;;
    --root) dest_root="${2:?}"; shift 2 ;;
    --no-start) start=0; shift ;;
    --dry-run) dry_run=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
group="${group:-$user}"

# The paths and names go into the systemd unit, which splits on white space and expands
# "%" specifiers, so only absolute paths of plain characters and plain account names pass.
safe_path='^/[A-Za-z0-9._/@+,:=~-]*$'
safe_name='^[a-z_][a-z0-9_-]{0,31}$'
[[ "$data_dir" =~ $safe_path ]] || die "--data-dir must be an absolute path of letters, digits and ._/@+,:=~-"
[[ "$bin_path" =~ $safe_path ]] || die "--bin-path must be an absolute path of letters, digits and ._/@+,:=~-"
[[ "$env_file" =~ $safe_path ]] || die "--env-file must be an absolute path of letters, digits and ._/@+,:=~-"
[[ "$user" =~ $safe_name ]] || die "--user must be a lower-case account name"
[[ "$group" =~ $safe_name ]] || die "--group must be a lower-case group name"
if ((no_binary == 0)); then
  [[ -n "$binary" ]] || die "--binary is required (or --no-binary to keep the installed one)"
  [[ -f "$binary" && -x "$binary" ]] || die "not an executable file: $binary"
fi
[[ -z "$docs_src" || -d "$docs_src" ]] || die "not a directory: $docs_src"
for f in pellor.service pellor.env health-check.sh; do
  [[ -f "$here/$f" ]] || die "$here/$f is missing; run install.sh from the unpacked scripts archive"
done

staged=0
[[ -n "$dest_root" ]] && staged=1

# Nothing has been changed so far, and nothing is until every check below has passed.
tools=(cp dirname find install mkdir mv realpath sed)
if ((staged == 0)); then
  # sd_booted(3): systemd runs the host when /run/systemd/system exists.
  if [[ ! -d /run/systemd/system ]]; then
    die "this host does not run systemd (no /run/systemd/system), so the pellor service cannot be installed here; nothing was changed. Stage the files with --root DIR, or start the executable by hand (see the deployment guide)"
  fi
  tools+=(chmod chown curl getent groupadd id systemctl tail tr useradd)
fi
missing=()
for t in "${tools[@]}"; do
  command -v "$t" >/dev/null 2>&1 || missing+=("$t")
done
((${#missing[@]} == 0)) || die "missing tools: ${missing[*]}; nothing was changed"
if ((staged == 0)) && [[ "$(id -u)" -ne 0 ]]; then
  ((dry_run)) || die "run as root (or use --root DIR to install into a directory)"
  echo "note: the real run needs root"
fi

if ((staged)); then
  dest_root="$(realpath -m -- "$dest_root")"
fi
at() { printf '%s%s' "$dest_root" "$1"; }

# Every change goes through run: carried out, or with --dry-run only printed.
run() {
  if ((dry_run)); then
    printf 'would run:'
    printf ' %q' "$@"
    printf '\n'
  else
    "$@"
  fi
}
say() { ((dry_run)) || echo "$*"; }  # what was done; a dry run shows its plan instead

# The unit when the data root lies in /var/lib: systemd then creates it as the service's state
# directory (StateDirectory=, owned by the service user); elsewhere those lines are left out.
state_dir=""
[[ "$data_dir" =~ ^/var/lib/([A-Za-z0-9._-]+)$ ]] && state_dir="${BASH_REMATCH[1]}"
escape_sed() { printf '%s' "$1" | sed -e 's/[\\|&]/\\&/g'; }
unit_text="$(sed -e "s|@BINARY@|$(escape_sed "$bin_path")|g" \
                 -e "s|@DATA_DIR@|$(escape_sed "$data_dir")|g" \
                 -e "s|@ENV_FILE@|$(escape_sed "$env_file")|g" \
                 -e "s|@USER@|$(escape_sed "$user")|g" \
                 -e "s|@GROUP@|$(escape_sed "$group")|g" \
                 -e "s|@STATE_DIRECTORY@|$(escape_sed "$state_dir")|g" \
                 -e "s|@DOCUMENTATION@|file:$(escape_sed "$data_dir")/docs/ops/DEPLOYMENT.md|g" \
                 "$here/pellor.service")"
if [[ -z "$state_dir" ]]; then
  unit_text="$(sed -e '/^StateDirectory/d' <<<"$unit_text")"
fi

((staged)) && run mkdir -p "$dest_root"

# 1. Service account.
if ((staged == 0)); then
  if ! getent group "$group" >/dev/null; then
    run groupadd --system "$group"
  fi
  if ! getent passwd "$user" >/dev/null; then
    run useradd --system --gid "$group" --home-dir "$data_dir" --no-create-home \
      --shell /usr/sbin/nologin --comment "pellor service" "$user"
  fi
fi
chown_to() {  # owner spec, paths...
  if ((staged == 0)); then run chown "$@"; fi
}

# 2. Executable: copied beside the target and renamed over it, so a running service keeps
#    its old file until the restart below.
if ((no_binary == 0)); then
  run mkdir -p "$(dirname "$(at "$bin_path")")"
  tmp="$(at "$bin_path").new.$$"
  run install -m 0755 -- "$binary" "$tmp"
  run mv -f "$tmp" "$(at "$bin_path")"
  say "installed $(at "$bin_path")"
fi

# 3. Data root. Documents belong to root and are only read by the service; the comments
#    directory and the documents' history (history.git) are where the service writes. The data root itself belongs to the
#    service: systemd would otherwise hand the whole tree, docs/ included, to the service
#    user when it sets up the state directory.
#    The directories inside keep the mode they have (docs/ is 0770 where the service may edit
#    documents).
run install -d -m 0750 "$(at "$data_dir")"
for dir in docs docs/ops comments history.git; do
  [[ -d "$(at "$data_dir/$dir")" ]] || run install -d -m 0750 "$(at "$data_dir/$dir")"
done
chown_to "$user:$group" "$(at "$data_dir")" "$(at "$data_dir/comments")" "$(at "$data_dir/history.git")"
chown_to "root:$group" "$(at "$data_dir/docs")" "$(at "$data_dir/docs/ops")"

if [[ -n "$docs_src" ]]; then
  cp_flags=(-R)
  ((overwrite_docs)) || cp_flags+=(-n)
  # Copy the contents of the tree, dot-files included, without following into "..".
  while IFS= read -r -d '' entry; do
    run cp "${cp_flags[@]}" -- "$docs_src/${entry#./}" "$(at "$data_dir/docs")/"
  done < <(cd -- "$docs_src" && find . -mindepth 1 -maxdepth 1 -print0)
  if ((staged == 0)); then
    run chown -R "root:$group" "$(at "$data_dir/docs")"
    run find "$(at "$data_dir/docs")" -mindepth 1 -type d -exec chmod 0750 {} +
    run find "$(at "$data_dir/docs")" -type f -exec chmod 0640 {} +
  fi
  say "copied documents from $docs_src"
fi

# 4. Environment file: never overwritten, since it may hold the sign-in client secret.
if [[ ! -e "$(at "$env_file")" ]]; then
  run install -d -m 0755 "$(dirname "$(at "$env_file")")"
  run install -m 0640 "$here/pellor.env" "$(at "$env_file")"
  chown_to "root:$group" "$(at "$env_file")"
  say "wrote $(at "$env_file")"
elif ((dry_run)); then
  echo "would keep the existing $(at "$env_file")"
else
  echo "kept existing $(at "$env_file")"
fi

# 5. Unit, written beside its place and renamed over it.
run install -d -m 0755 "$(dirname "$(at "$unit_path")")"
if ((dry_run)); then
  echo "would write $(at "$unit_path"):"
  sed 's/^/    /' <<<"$unit_text"
else
  printf '%s\n' "$unit_text" >"$(at "$unit_path").new.$$"
  chmod 0644 "$(at "$unit_path").new.$$"
  mv -f "$(at "$unit_path").new.$$" "$(at "$unit_path")"
  echo "installed $(at "$unit_path")"
fi

if ((staged)); then
  say "staged below $dest_root; nothing started"
  exit 0
fi

run systemctl daemon-reload
run systemctl enable pellor.service
if ((start == 0)); then
  say "enabled pellor.service; start it with: systemctl start pellor"
  exit 0
fi
run systemctl restart pellor.service

# 6. Wait for the health endpoint on the configured address (in a dry run the environment
#    file may not be written yet: then the template's address).
addr_from="$env_file"
[[ -e "$addr_from" ]] || addr_from="$here/pellor.env"
addr="$(sed -n 's/^[[:space:]]*PELLOR_ADDR=[[:space:]]*//p' "$addr_from" | tail -n 1 | tr -d '"'"'"'[:space:]')"
addr="${addr:-0.0.0.0:8080}"
port="${addr##*:}"
host="${addr%:*}"
case "$host" in ""|0.0.0.0|"[::]") host="127.0.0.1" ;; esac
if ((dry_run)); then
  echo "would wait up to 20 seconds for http://$host:$port/api/health (health-check.sh)"
  exit 0
fi
if "$here/health-check.sh" --retries 20 "http://$host:$port"; then
  echo "pellor is running"
else
  echo "pellor did not become healthy; see: journalctl -u pellor -n 50" >&2
  exit 1
fi
