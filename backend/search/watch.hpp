// What changed in a directory since the last look, as the kernel reports it (inotify), so that
// a look at docs/ need not stat every file when nothing happened.
//
//   auto watch = search::DirWatch::Start(engine->DocsDir());   // nullptr: stat every file
//   auto changes = watch->Take();
//   if (changes.everything) { /* look at every file */ } else { /* changes.names */ }
//
// The kernel queues an event while the call that changed a file runs, so a change whose call
// returned before Take() is among its names. That holds only for changes made on this machine:
// on a network or FUSE file system (NFS, SMB, GlusterFS, ...) another machine's writes raise
// no event, so Start refuses such file systems. Events only name entries of the directory
// itself: a file reached through a symbolic link or another hard link can change without one,
// which the caller must look at itself. Not thread-safe: one caller at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pellor::search {

class DirWatch {
 public:
  // Watches `dir`; nullptr when its file system does not report every change here, or when
  // the kernel refuses a watch (too many of them, say).
  static std::unique_ptr<DirWatch> Start(const std::string& dir);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  struct Changes {
    std::vector<std::string> names;  // entries of the directory changed since the last Take
    bool namesChanged = false;       // an entry was added, removed or renamed
    // Events were lost (the queue overflowed) or the directory itself went away or moved:
    // nothing can be told from the names, and the watch may be gone (see Alive).
    bool everything = false;
  };
  // The changes since the last call (since Start for the first), without waiting.
  Changes Take();
  // False once the directory the watch was on went away or moved.
  bool Alive() const { return alive_; }
  // Readable (poll) while changes are waiting to be taken.
  int Fd() const { return fd_; }

 private:
  explicit DirWatch(int fd) : fd_(fd) {}
  int fd_;
  bool alive_ = true;
};

}  // namespace pellor::search
