#include "search/watch.hpp"

#include <cerrno>
#include <cstdint>
#include <set>

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace pellor::search {
namespace {

// File systems on which every change to a file passes through this machine's kernel, so that
// inotify sees it. Network file systems, FUSE (GlusterFS among them) and overlays, whose lower
// layers can change underneath, are not among them.
bool localFileSystem(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2FC12FC1:  // ZFS
    case 0x3153464A:  // JFS
    case REISERFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                  IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

std::unique_ptr<DirWatch> DirWatch::Start(const std::string& dir) {
  if (!localFileSystem(dir)) return nullptr;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::inotify_add_watch(fd, dir.c_str(), kEvents) < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<DirWatch>(new DirWatch(fd));
}

DirWatch::~DirWatch() { ::close(fd_); }

DirWatch::Changes DirWatch::Take() {
  Changes out;
  if (!alive_) {
    out.everything = true;
    return out;
  }
  std::set<std::string> names;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) out.everything = true;  // EAGAIN: nothing more queued
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) out.everything = true;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        out.everything = true;
        alive_ = false;
      }
      if (ev->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) out.namesChanged = true;
      if (ev->len > 0 && ev->name[0] != '\0') names.emplace(ev->name);
    }
  }
  out.names.assign(names.begin(), names.end());
  return out;
}

}  // namespace pellor::search
