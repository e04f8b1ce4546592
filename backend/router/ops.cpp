// Operations material kept beside the documents: the scripts archive (a download) and the
// deployment guide (Markdown). Both are read afresh on every request.
#include <cerrno>
#include <expected>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/http/fileserver.hpp"
#include "router/router.hpp"
#include "storage/engine.hpp"

namespace pellor::router {

namespace {

// The whole file, or the errno of the failing open or read. The open does not block, and
// anything but a regular file (a named pipe, a device) fails with EINVAL, so that no such
// thing in place of the file can hold a request.
std::expected<std::string, int> readWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(EINVAL);
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

void handler::downloadScripts(http::ResponseWriter& w, http::Request& r) const {
  const std::string path = engine->DocsDir() + "/ops/scripts.zip";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      writeError(w, r, 404, "not_found", "scripts archive not found");
      return;
    }
    // Other failures (denied access, a path component that is a file) are left to the
    // file server, which answers them in plain text.
  } else if (!S_ISREG(st.st_mode)) {
    // A directory is no archive (the file server would redirect it), and a named pipe or a
    // device would block the file server's open or hand out something else.
    writeError(w, r, 404, "not_found", "scripts archive not found");
    return;
  }
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", "attachment; filename=\"ops-scripts.zip\"");
  w.Header().Set("Cache-Control", "no-store");
  http::ServeFile(w, r, path);
}

void handler::getOpsDoc(http::ResponseWriter& w, http::Request& r) const {
  auto guide = readWholeFile(engine->DocsDir() + "/ops/DEPLOYMENT.md");
  if (!guide) {
    if (guide.error() == ENOENT) {
      writeError(w, r, 404, "not_found", "documentation not found");
    } else {
      writeError(w, r, 500, "internal_error", "failed to read documentation");
    }
    return;
  }
  w.Header().Set("Content-Type", "text/markdown; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*guide);  // a client that went away is not worth a log record
}

}  // namespace pellor::router
