// Operations material kept beside the documents: the scripts archive (a download) and the
// deployment guide (Markdown). Both are read afresh on every request, opened like every file
// of the data root (Engine::OpenFile: regular files only, no links leading out of the root).
#include <cerrno>
#include <memory>
#include <string>

#include "platform/http/fileserver.hpp"
#include "platform/timefmt/instant.hpp"
#include "router/router.hpp"
#include "storage/engine.hpp"
#include "storage/files.hpp"

namespace pellor::router {

namespace {

// The file server's plain-text answers for a file that cannot be opened.
void plainOpenFailure(http::ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    http::Error(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    http::Error(w, "403 Forbidden", 403);
  } else {
    http::Error(w, "500 Internal Server Error", 500);
  }
}

}  // namespace

void handler::downloadScripts(http::ResponseWriter& w, http::Request& r) const {
  auto file = engine->OpenFile(engine->DocsDir() + "/ops/scripts.zip");
  if (!file) {
    // Missing, or no regular file (a directory is no archive, a named pipe or a device would
    // hand out something else): the API's 404. Other failures (denied access, a path
    // component that is a file) get the file server's plain-text answers.
    const int err = file.error().Errno();
    if (err == ENOENT || err == EINVAL) {
      writeError(w, r, 404, "not_found", "scripts archive not found");
    } else {
      plainOpenFailure(w, err);
    }
    return;
  }
  const auto size = static_cast<std::uint64_t>(file->st.st_size);
  const auto modified = timefmt::Instant::FromTimespec(file->st.st_mtim.tv_sec, file->st.st_mtim.tv_nsec);
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", "attachment; filename=\"ops-scripts.zip\"");
  w.Header().Set("Cache-Control", "no-store");
  http::ServeContent(w, r, "scripts.zip", modified, std::make_shared<http::OpenFile>(file->release()), size);
}

void handler::getOpsDoc(http::ResponseWriter& w, http::Request& r) const {
  const std::string path = engine->DocsDir() + "/ops/DEPLOYMENT.md";
  auto file = engine->OpenFile(path);
  auto guide = file ? storage::files::ReadRegular(*file, path, storage::kMaxReadBytes)
                    : errors::Result<std::string>(errors::Fail(file.error()));
  if (!guide) {
    if (guide.error().Errno() == ENOENT) {
      writeError(w, r, 404, "not_found", "documentation not found");
    } else {
      cfg.Logger->Error("storage failure", {{"error", guide.error()}, {"path", r.path}});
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
