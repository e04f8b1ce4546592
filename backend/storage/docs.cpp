// Documents: the Markdown files docs/<slug>.md. Reads take no lock (writes replace a file
// in one rename, so a reader sees a whole file); writes hold the slug's lock, the one its
// comments use, which other processes on the data root respect too.
#include "storage/docs.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "storage/engine.hpp"
#include "storage/errors.hpp"
#include "storage/files.hpp"
#include "storage/internal.hpp"
#include "storage/slug.hpp"

namespace pellor::storage {
namespace {

constexpr std::size_t kTitleRead = 65536;
constexpr mode_t kDocPerm = 0644;

timefmt::Instant modTime(const struct stat& st) {
  return timefmt::Instant::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

errors::Error notFound(std::string_view slug) {
  return errors::Suffix(ErrNotFound, "doc " + text::Quote(slug));
}

// The names in `dir`, in byte order.
errors::Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::Fail(errors::FromErrno(errno, "open", dir));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return errors::Fail(errors::FromErrno(errno, "readdirent", dir));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// At most this many names go into a record about skipped files.
constexpr std::size_t kSkippedNamesShown = 10;

// A name that reads as meant for a document, "<something>.md" in any letter case and not
// hidden, though it is none: its slug part is not canonical or the ending is not ".md".
bool looksLikeDoc(std::string_view name) {
  if (name.size() <= 3 || name.front() == '.' ||
      !text::EqualFold(name.substr(name.size() - 3), ".md"))
    return false;
  return !(text::HasSuffix(name, ".md") && IsCanonicalSlug(name.substr(0, name.size() - 3)));
}

// Whether `name` in `dir` is a file (not a directory) that looksLikeDoc.
bool skippedDoc(const std::string& dir, std::string_view name) {
  if (!looksLikeDoc(name)) return false;
  struct stat st;
  return ::lstat(files::Join(dir, std::string(name)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The text SaveDoc stores: the content, behind a level-1 heading of the title when the
// content has none of its own. Line breaks in the title would end the heading early, so
// they become blanks.
std::string storedText(const DocInput& in) {
  if (HeadingTitle(in.Content)) return in.Content;
  std::string title(text::TrimSpace(in.Title));
  for (char& c : title) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  title = std::string(text::TrimSpace(title));
  if (title.empty()) return in.Content;
  return "# " + title + "\n\n" + in.Content;
}

}  // namespace

std::string SkippedNamesText(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kSkippedNamesShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kSkippedNamesShown) out += ", ...";
  return out;
}

namespace internal {

errors::Result<std::string> docPath(const Engine& eng, std::string_view slug) {
  auto s = NormalizeSlug(slug);
  if (!s) return errors::Fail(s.error());
  return files::Join(eng.DocsDir(), *s + ".md");
}

std::string readTitle(const Engine& eng, const std::string& path, std::string_view slug) {
  auto f = eng.OpenFile(path);
  if (!f) return TitleizeSlug(slug);
  std::string buf(kTitleRead, '\0');
  ssize_t n;
  do {
    n = ::read(f->fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return TitleizeSlug(slug);
  buf.resize(static_cast<std::size_t>(n));
  return ExtractTitle(buf, slug);
}

errors::Result<std::string> readDocFile(const Engine& eng, const std::string& path) {
  auto f = eng.OpenFile(path);
  if (!f) return errors::Fail(f.error());
  return files::ReadRegular(*f, path, kMaxReadBytes);
}

errors::Result<std::vector<DocMeta>> listDocs(Engine& eng, bool withComments) {
  std::vector<DocMeta> out;
  auto names = readDirNames(eng.DocsDir());
  if (!names) {
    if (names.error().Errno() == ENOENT) return out;
    return errors::Fail(errors::Prefix("storage: list docs", names.error()));
  }
  const bool debug = log::Default()->Enabled(log::Level::Debug);
  std::vector<std::string> skipped;
  for (const std::string& name : *names) {
    if (!text::HasSuffix(name, ".md") || name.front() == '.' ||
        !IsCanonicalSlug(std::string_view(name).substr(0, name.size() - 3))) {
      if (debug && skippedDoc(eng.DocsDir(), name)) skipped.push_back(name);
      continue;
    }
    std::string_view slug = std::string_view(name).substr(0, name.size() - 3);
    const std::string path = files::Join(eng.DocsDir(), name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A link is listed with its own metadata, but only when what it leads to may be read:
    // one leading out of the data root counts as missing.
    if (S_ISLNK(st.st_mode) && eng.LeadsOut(path)) continue;
    DocMeta meta;
    meta.Slug = std::string(slug);
    meta.Title = readTitle(eng, path, slug);
    meta.Size = static_cast<std::int64_t>(st.st_size);
    meta.Modified = modTime(st);
    if (withComments) {
      if (auto comments = eng.ListComments(meta.Slug)) meta.Comments = static_cast<std::int64_t>(comments->size());
    }
    out.push_back(std::move(meta));
  }
  if (!skipped.empty()) {
    log::Default()->Debug(kSkippedDocsMessage,
                          {{"count", skipped.size()}, {"names", SkippedNamesText(skipped)}});
  }
  std::sort(out.begin(), out.end(), [](const DocMeta& a, const DocMeta& b) {
    if (a.Modified != b.Modified) return a.Modified > b.Modified;
    return a.Slug < b.Slug;
  });
  return out;
}

}  // namespace internal

errors::Result<std::vector<std::string>> Engine::SkippedDocNames() const {
  auto names = readDirNames(docsDir_);
  if (!names) {
    if (names.error().Errno() == ENOENT) return std::vector<std::string>{};
    return errors::Fail(errors::Prefix("storage: list docs", names.error()));
  }
  std::erase_if(*names, [this](const std::string& name) { return !skippedDoc(docsDir_, name); });
  return names;
}

errors::Result<std::string> Engine::ReadDoc(std::string_view slug) const {
  auto path = internal::docPath(*this, slug);
  if (!path) return errors::Fail(path.error());
  auto content = internal::readDocFile(*this, *path);
  if (content) return content;
  if (content.error().Errno() == ENOENT) return errors::Fail(notFound(slug));
  return errors::Fail(errors::Prefix("storage: read doc " + text::Quote(slug), content.error()));
}

errors::Result<DocMeta> Engine::Stat(std::string_view slug) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  const std::string path = files::Join(docsDir_, *norm + ".md");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return errors::Fail(notFound(slug));
    return errors::Fail(
        errors::Prefix("storage: stat doc " + text::Quote(slug), errors::FromErrno(err, "stat", path)));
  }
  // Only a regular file has its title read; a link leading out of the data root is missing.
  auto file = OpenFile(path);
  if (!file && file.error().Errno() == ENOENT) return errors::Fail(notFound(slug));
  DocMeta meta;
  meta.Slug = *norm;
  meta.Size = static_cast<std::int64_t>(st.st_size);
  meta.Modified = modTime(st);
  // ExtractTitle looks at the first 64 KiB only, which is all readTitle reads.
  meta.Title = file ? internal::readTitle(*this, path, *norm) : TitleizeSlug(*norm);
  if (auto comments = ListComments(*norm)) meta.Comments = static_cast<std::int64_t>(comments->size());
  return meta;
}

errors::Result<std::vector<DocMeta>> Engine::ListDocs() { return internal::listDocs(*this, false); }

errors::Result<std::vector<DocMeta>> Engine::ListDocsDetailed() { return internal::listDocs(*this, true); }

errors::Result<std::vector<DocMeta>> Engine::Search(std::string_view query) {
  auto docs = ListDocs();
  if (!docs) return docs;
  const std::string q = text::ToLower(text::TrimSpace(query));
  if (q.empty()) return docs;
  std::vector<DocMeta> out;
  for (DocMeta& d : *docs) {
    if (text::ToLower(d.Slug).find(q) != std::string::npos ||
        text::ToLower(d.Title).find(q) != std::string::npos) {
      out.push_back(std::move(d));
    }
  }
  return out;
}

errors::Result<SavedDoc> Engine::SaveDoc(std::string_view slug, const DocInput& in,
                                         const DocCheck& check) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  const std::string path = files::Join(docsDir_, *norm + ".md");
  SavedDoc saved;
  saved.Content = storedText(in);
  {
    auto held = internal::lockFor(*this, *norm);
    if (!held) return errors::Fail(held.error());
    struct stat st;
    if (check) {
      auto current = internal::readDocFile(*this, path);
      if (!current && current.error().Errno() != ENOENT) {
        return errors::Fail(
            errors::Prefix("storage: read doc " + text::Quote(slug), current.error()));
      }
      saved.Created = !current;
      if (auto ok = check(current ? &*current : nullptr); !ok) return errors::Fail(ok.error());
    } else {
      saved.Created = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    }
    if (auto r = internal::writeFileAtomic(path, saved.Content, kDocPerm); !r) {
      return errors::Fail(errors::Prefix("storage: save doc " + text::Quote(slug), r.error()));
    }
    saved.Meta.Slug = *norm;
    saved.Meta.Title = ExtractTitle(saved.Content, *norm);
    saved.Meta.Size = static_cast<std::int64_t>(saved.Content.size());
    if (::stat(path.c_str(), &st) == 0) {
      saved.Meta.Modified = modTime(st);
    } else {
      saved.Meta.Modified = timefmt::Instant::Now().UTC();
    }
  }
  if (auto comments = ListComments(*norm))
    saved.Meta.Comments = static_cast<std::int64_t>(comments->size());
  return saved;
}

errors::Result<std::int64_t> Engine::DeleteDoc(std::string_view slug) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  const std::string path = files::Join(docsDir_, *norm + ".md");
  auto held = internal::lockFor(*this, *norm);
  if (!held) return errors::Fail(held.error());
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return errors::Fail(notFound(slug));
    return errors::Fail(errors::Prefix("storage: delete doc " + text::Quote(slug),
                                       errors::FromErrno(err, "lstat", path)));
  }
  if (S_ISDIR(st.st_mode)) return errors::Fail(notFound(slug));
  auto removed = [&](const std::string& file) -> errors::Result<void> {
    if (::unlink(file.c_str()) != 0) return errors::Fail(errors::FromErrno(errno, "remove", file));
    if (auto r = internal::syncDir(files::Dir(file)); !r) return errors::Fail(r.error());
    return {};
  };
  if (auto r = removed(path); !r) {
    if (r.error().Errno() == ENOENT) return errors::Fail(notFound(slug));
    return errors::Fail(errors::Prefix("storage: delete doc " + text::Quote(slug), r.error()));
  }
  if (auto r = removed(internal::commentPath(*this, *norm)); !r && r.error().Errno() != ENOENT) {
    return errors::Fail(
        errors::Prefix("storage: delete comments for " + text::Quote(*norm), r.error()));
  }
  return static_cast<std::int64_t>(st.st_size);
}

errors::Result<json::Value> ToJSON(const DocMeta& d) {
  auto modified = json::InstantValue(d.Modified);
  if (!modified) return errors::Fail(modified.error());
  json::Object o;
  o["slug"] = d.Slug;
  o["title"] = d.Title;
  o["size"] = d.Size;
  o["comments"] = d.Comments;
  o["modified"] = std::move(*modified);
  return o;
}

}  // namespace pellor::storage
