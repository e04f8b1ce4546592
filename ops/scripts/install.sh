#!/usr/bin/env bash
# Installs pellor as a systemd service.
#
#   sudo ./install.sh --binary ./pellor [--docs ./docs] [--data-dir /var/lib/pellor]
#
# What it does, each step skipped when already done (safe to run again for an upgrade):
#   - creates the system user and group (default "pellor") that the service runs as;
#   - installs the executable (default /usr/local/bin/pellor);
#   - creates the data root with docs/ and comments/ (default /var/lib/pellor); docs/ is
#     owned by root and only readable by the service, comments/ is the service's own;
#   - optionally copies a tree of documents into docs/ (--docs DIR, existing files kept
#     unless --overwrite-docs);
#   - writes the environment file (default /etc/pellor/pellor.env, mode 0640) unless it exists;
#   - installs the unit /etc/systemd/system/pellor.service, reloads systemd, enables and
#     (re)starts the service, and waits for GET /api/health to answer.
#
# --root DIR installs into DIR instead of / (no user, no systemctl): for packaging or a dry run.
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

staged=0
if [[ -n "$dest_root" ]]; then
  staged=1
  mkdir -p "$dest_root"
  dest_root="$(cd "$dest_root" && pwd)"
elif [[ "$(id -u)" -ne 0 ]]; then
  die "run as root (or use --root DIR to install into a directory)"
fi
at() { printf '%s%s' "$dest_root" "$1"; }

# 1. Service account.
if ((staged == 0)); then
  if ! getent group "$group" >/dev/null; then
    groupadd --system "$group"
  fi
  if ! getent passwd "$user" >/dev/null; then
    useradd --system --gid "$group" --home-dir "$data_dir" --no-create-home \
      --shell /usr/sbin/nologin --comment "pellor service" "$user"
  fi
fi
chown_to() {  # owner spec, paths...
  if ((staged == 0)); then chown "$@"; fi
}

# 2. Executable: copied beside the target and renamed over it, so a running service keeps
#    its old file until the restart below.
if ((no_binary == 0)); then
  mkdir -p "$(dirname "$(at "$bin_path")")"
  tmp="$(at "$bin_path").new.$$"
  install -m 0755 -- "$binary" "$tmp"
  mv -f "$tmp" "$(at "$bin_path")"
  echo "installed $(at "$bin_path")"
fi

# 3. Data root. Documents belong to root and are only read by the service; the comments
#    directory is the one place the service writes.
install -d -m 0755 "$(at "$data_dir")"
install -d -m 0750 "$(at "$data_dir/docs")"
install -d -m 0750 "$(at "$data_dir/docs/ops")"
install -d -m 0750 "$(at "$data_dir/comments")"
chown_to "root:$group" "$(at "$data_dir/docs")" "$(at "$data_dir/docs/ops")"
chown_to "$user:$group" "$(at "$data_dir/comments")"

if [[ -n "$docs_src" ]]; then
  cp_flags=(-R)
  ((overwrite_docs)) || cp_flags+=(-n)
  # Copy the contents of the tree, dot-files included, without following into "..".
  (cd -- "$docs_src" && find . -mindepth 1 -maxdepth 1 -print0) |
    while IFS= read -r -d '' entry; do
      cp "${cp_flags[@]}" -- "$docs_src/$entry" "$(at "$data_dir/docs")/"
    done
  if ((staged == 0)); then
    chown -R "root:$group" "$(at "$data_dir/docs")"
    find "$(at "$data_dir/docs")" -type d -exec chmod 0750 {} +
    find "$(at "$data_dir/docs")" -type f -exec chmod 0640 {} +
  fi
  echo "copied documents from $docs_src"
fi

# 4. Environment file: never overwritten, since it may hold the sign-in client secret.
if [[ ! -e "$(at "$env_file")" ]]; then
  install -d -m 0755 "$(dirname "$(at "$env_file")")"
  install -m 0640 "$here/pellor.env" "$(at "$env_file")"
  chown_to "root:$group" "$(at "$env_file")"
  echo "wrote $(at "$env_file")"
else
  echo "kept existing $(at "$env_file")"
fi

# 5. Unit.
escape_sed() { printf '%s' "$1" | sed -e 's/[\\|&]/\\&/g'; }
install -d -m 0755 "$(dirname "$(at "$unit_path")")"
sed -e "s|@BINARY@|$(escape_sed "$bin_path")|g" \
    -e "s|@DATA_DIR@|$(escape_sed "$data_dir")|g" \
    -e "s|@ENV_FILE@|$(escape_sed "$env_file")|g" \
    -e "s|@USER@|$(escape_sed "$user")|g" \
    -e "s|@GROUP@|$(escape_sed "$group")|g" \
    "$here/pellor.service" >"$(at "$unit_path").new.$$"
chmod 0644 "$(at "$unit_path").new.$$"
mv -f "$(at "$unit_path").new.$$" "$(at "$unit_path")"
echo "installed $(at "$unit_path")"

if ((staged)); then
  echo "staged below $dest_root; nothing started"
  exit 0
fi

systemctl daemon-reload
systemctl enable pellor.service >/dev/null
if ((start == 0)); then
  echo "enabled pellor.service; start it with: systemctl start pellor"
  exit 0
fi
systemctl restart pellor.service

# 6. Wait for the health endpoint on the configured address.
addr="$(sed -n 's/^[[:space:]]*PELLOR_ADDR=[[:space:]]*//p' "$env_file" | tail -n 1 | tr -d '"'"'"'[:space:]')"
addr="${addr:-0.0.0.0:8080}"
port="${addr##*:}"
host="${addr%:*}"
case "$host" in ""|0.0.0.0|"[::]") host="127.0.0.1" ;; esac
if "$here/health-check.sh" --retries 20 "http://$host:$port"; then
  echo "pellor is running"
else
  echo "pellor did not become healthy; see: journalctl -u pellor -n 50" >&2
  exit 1
fi
