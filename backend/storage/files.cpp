/*
 * Works on paths as text, and on files through raw descriptors. Join, Dir and Abs rely on Clean,
 * so their results share one normal form. OpenRegular inspects a path before opening it and yields
 * a RegularFile, which owns the descriptor until it is released or destroyed; ReadRegular then
 * reads through it. System calls report through errno, so it is used or copied before another call
 * can overwrite it.
 */
#include "storage/files.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellor::storage::files {

// Uses `parts` as a stack, so ".." takes back the name before it. "a/../../b" drops "a", keeps the
// second ".." and gives "../b"; "/a/../../b" gives "/b", as nothing lies above the root. Links are
// not consulted, so "link/.." may differ from what the kernel finds.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return Clean(b);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The separator stays in the piece given to Clean, so "/x" gives "/"; an empty piece would come
  // out as ".".
  return Clean(path.substr(0, slash + 1));
}

errors::Result<std::string> Getwd() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return errors::Fail(errors::FromErrno(errno, "getwd"));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

errors::Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  auto wd = Getwd();
  if (!wd) return errors::Fail(wd.error());
  return Join(*wd, path);
}

errors::Result<void> MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::FromErrno(ENOTDIR, "mkdir", path));
  }
  const std::string parent = Dir(path);
  // Recursion stops at "/", whose Dir is "/" again, and at "." for a relative name of one element.
  // For "a/b/" the parent is "a/b", so the recursion makes the directory and the mkdir below finds
  // it in place, which counts as success.
  if (parent != path && parent != ".") {
    if (auto r = MkdirAll(parent, perm); !r) return r;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    const int err = errno;
    // Someone else may have created it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::FromErrno(err, "mkdir", path));
  }
  return {};
}

int OpenRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

errors::Result<std::string> ReadFile(const std::string& path) {
  const int fd = OpenRead(path);
  if (fd < 0) return errors::Fail(errors::FromErrno(errno, "open", path));
  std::string out;
  struct stat st;
  // The size is just a hint for the allocation: files under /proc can report 0 yet have content,
  // so the loop reads until end of file.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return errors::Fail(errors::FromErrno(err, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

RegularFile::RegularFile(RegularFile&& o) noexcept : fd(o.release()), st(o.st), real(std::move(o.real)) {}

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  // Moving onto itself would close the descriptor and then keep its dead number.
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.release();
    st = o.st;
    real = std::move(o.real);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd >= 0) ::close(fd);
}

int RegularFile::release() { return std::exchange(fd, -1); }

errors::Result<RegularFile> OpenRegular(const std::string& path,
                                        const std::function<errors::Result<void>(const std::string& real)>& vet) {
  // A path descriptor opens nothing (no device is started, no FIFO waited for) but tells
  // what the path leads to; the file is then opened through it, so it is the same one.
  int pfd;
  do {
    pfd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  } while (pfd < 0 && errno == EINTR);
  if (pfd < 0) return errors::Fail(errors::FromErrno(errno, "open", path));
  RegularFile f;
  // The error is built from errno as the argument, before pfd is closed here. An early return from
  // here on must go through this, or pfd leaks.
  auto fail = [&](errors::Error err) {
    ::close(pfd);
    return errors::Fail(std::move(err));
  };
  if (::fstat(pfd, &f.st) != 0) return fail(errors::FromErrno(errno, "stat", path));
  // The descriptor's own path has every link resolved, and cannot be swapped under us.
  const std::string self = "/proc/self/fd/" + std::to_string(pfd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
  // counts as unusable and realpath is tried.
  const bool have_proc = n > 0 && static_cast<std::size_t>(n) < sizeof buf;
  if (have_proc) {
    f.real.assign(buf, static_cast<std::size_t>(n));
  } else if (char* r = ::realpath(path.c_str(), nullptr)) {  // without /proc
    f.real = r;
    std::free(r);
  } else {
    return fail(errors::FromErrno(errno, "realpath", path));
  }
  // Asked before the type check, so a refusal by `vet` takes precedence over "not a regular file".
  if (vet) {
    if (auto ok = vet(f.real); !ok) return fail(ok.error());
  }
  if (!S_ISREG(f.st.st_mode)) return fail(errors::Error::Sys(EINVAL, "open " + path + ": not a regular file"));
  if (have_proc) {
    f.fd = OpenRead(self);
  } else {
    f.fd = OpenRead(path);
    struct stat now;
    // The name was looked up a second time and may lead elsewhere by now; device and inode
    // together identify the file that was vetted. On a mismatch `f` closes its descriptor as it
    // goes out of scope.
    if (f.fd >= 0 && (::fstat(f.fd, &now) != 0 || now.st_ino != f.st.st_ino || now.st_dev != f.st.st_dev)) {
      return fail(errors::Error::Sys(EAGAIN, "open " + path + ": replaced while being opened"));
    }
  }
  if (f.fd < 0) return fail(errors::FromErrno(errno, "open", path));
  ::close(pfd);
  return f;
}

errors::Result<std::string> ReadRegular(const RegularFile& f, const std::string& path, std::size_t limit) {
  auto tooLarge = [&] {
    return errors::Fail(errors::Error::Sys(EFBIG, "read " + path + ": larger than " + std::to_string(limit) + " bytes"));
  };
  if (static_cast<std::uint64_t>(f.st.st_size) > limit) return tooLarge();
  std::string out;
  out.reserve(static_cast<std::size_t>(f.st.st_size));
  char buf[65536];
  for (off_t at = 0;;) {
    // Reading at an explicit offset leaves the descriptor's position alone, so the same file can
    // be read again from its start.
    const ssize_t n = ::pread(f.fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    // The file may have grown since its size was taken.
    if (out.size() + static_cast<std::size_t>(n) > limit) return tooLarge();
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

bool Within(std::string_view real, std::string_view root) {
  // The root already ends in the separator, so it needs its own case. Otherwise the character
  // after the prefix decides: "/srv/ab" is not within "/srv/a", as 'b' follows.
  if (root == "/") return real.starts_with('/');
  return real.starts_with(root) && (real.size() == root.size() || real[root.size()] == '/');
}

}  // namespace pellor::storage::files
