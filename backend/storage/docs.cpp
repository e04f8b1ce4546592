// Documents: the Markdown files docs/<slug>.md. Reads take no lock (writes replace a file
// in one rename, so a reader sees a whole file); writes hold the slug's lock, the one its
// comments use, which other processes on the data root respect too.
#include "storage/docs.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "storage/cache.hpp"
#include "storage/engine.hpp"
#include "storage/errors.hpp"
#include "storage/files.hpp"
#include "storage/history.hpp"
#include "storage/history_tx.hpp"
#include "storage/internal.hpp"
#include "storage/slug.hpp"

namespace pellor::storage {
namespace {

constexpr std::size_t kTitleRead = 65536;
// Larger documents are read as ReadDoc reads them, not kept or sent from the file.
constexpr std::int64_t kMaxServedDocBytes = 16 * 1024 * 1024;
constexpr mode_t kDocPerm = 0644;

timefmt::Instant modTime(const struct stat& st) {
  return timefmt::Instant::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

errors::Error notFound(std::string_view slug) {
  return errors::Suffix(ErrNotFound, "doc " + text::Quote(slug));
}

// Only a regular file, or a link to one, is a document: a directory, FIFO, socket or device
// under a document's name is none, and neither is a link to one or a dangling link. `st` is
// the entry's own metadata (lstat); a link is followed here.
bool docEntry(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISLNK(st.st_mode)) return false;
  struct stat target;
  return ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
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

// The slug of a directory entry named like a document ("<canonical slug>.md", not hidden).
std::optional<std::string_view> docSlugOf(std::string_view name) {
  if (!text::HasSuffix(name, ".md") || name.front() == '.') return std::nullopt;
  std::string_view slug = name.substr(0, name.size() - 3);
  if (!IsCanonicalSlug(slug)) return std::nullopt;
  return slug;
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

constexpr mode_t kCommentsFilePerm = 0644;

// The whole file at `path` when it is there (nullopt when it is not); a file that cannot be
// read, or anything but a regular file in its place, fails.
errors::Result<std::optional<std::string>> readWhole(const std::string& path) {
  auto f = files::OpenRegular(path);
  if (!f) {
    if (f.error().Errno() == ENOENT) return std::optional<std::string>();
    return errors::Fail(f.error());
  }
  auto data = files::ReadRegular(*f, path, SIZE_MAX);
  if (!data) return errors::Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

// Puts the branch back after the files could not be changed; a branch that cannot be put
// back is logged (it then holds a change the disk does not, which the next look at the
// document records again as "external").
void revertOrWarn(internal::HistoryTx& tx, std::string_view slug) {
  if (auto r = tx.Revert(); !r) {
    log::Default()->Error("storage: history not put back", {{"slug", slug}, {"error", r.error()}});
  }
}

// SHA-256 over pieces of content.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_DigestInit_ex(ctx_, md, nullptr);
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::array<unsigned char, 32> Finish() {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::array<unsigned char, 32> sha256(std::string_view data) {
  Sha256 h;
  h.Add(data);
  return h.Finish();
}

// Reads up to `n` bytes from the current offset of `fd` (fewer at end of file); false on a
// read error.
bool readSome(int fd, char* buf, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The JSON string value (quotes included) of a document's text.
std::shared_ptr<const std::string> jsonForm(const std::string& text) {
  std::string js;
  js.reserve(text.size() + text.size() / 8 + 2);
  json::AppendString(js, text);
  return std::make_shared<const std::string>(std::move(js));
}

struct LoadedDoc {
  std::shared_ptr<const internal::DocEntry> entry;
  std::shared_ptr<const std::string> text;       // also when the entry keeps none
  std::shared_ptr<const std::string> text_json;
  int fd = -1;  // a large document's open descriptor
};

// What a document is read for: a listing needs its title only; serving needs its digest and
// text (kept for small documents when the budget allows), and the text's JSON form for JSON.
enum class LoadFor { kTitle, kServe, kServeJSON };

// Reads the regular file at `path` for the cache: for a title, its first 64 KiB; to serve it,
// whole when it is small, else its title and digest with the descriptor left open. Nothing when
// it is not a regular file of at most kMaxServedDocBytes or cannot be read: the caller then
// reads it the plain way, which also reports why.
std::optional<LoadedDoc> loadDoc(const Engine& eng, internal::Caches& caches,
                                 const std::string& path, std::string_view slug, LoadFor use) {
  const timespec read_at = internal::FileClockNow();
  // Opened as every document is: a regular file inside the data root, or nothing.
  auto file = eng.OpenFile(path);
  if (!file || file->st.st_size > kMaxServedDocBytes) return std::nullopt;
  const struct stat st = file->st;
  const int fd = file->release();
  auto e = std::make_shared<internal::DocEntry>();
  e->stamp = internal::FileStamp::Of(st);
  e->known = internal::Known(e->stamp, read_at);
  LoadedDoc out;
  if (use == LoadFor::kTitle) {
    // As readTitle reads: one read of up to 64 KiB.
    std::string head(kTitleRead, '\0');
    ssize_t n;
    do {
      n = ::read(fd, head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return std::nullopt;
    head.resize(static_cast<std::size_t>(n));
    e->title = n == 0 ? TitleizeSlug(slug) : ExtractTitle(head, slug);
  } else if (static_cast<std::size_t>(st.st_size) <= internal::kKeptDocBytes) {
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    const bool ok = readSome(fd, text.data(), text.size(), got);
    ::close(fd);
    if (!ok || got != static_cast<std::size_t>(st.st_size)) return std::nullopt;  // changed meanwhile
    text.resize(got);
    e->title = ExtractTitle(std::string_view(text).substr(0, kTitleRead), slug);
    e->digest = sha256(text);
    e->has_digest = true;
    out.text = std::make_shared<const std::string>(std::move(text));
    if (use == LoadFor::kServeJSON) out.text_json = jsonForm(*out.text);
    const std::size_t bytes = out.text->size() + (out.text_json ? out.text_json->size() : 0);
    if (caches.TextRoom(bytes)) {
      e->text = out.text;
      e->text_json = out.text_json;
    }
  } else {
    thread_local std::string chunk;
    chunk.resize(kTitleRead);
    Sha256 h;
    std::size_t total = 0, got = 0;
    bool first = true;
    for (;;) {
      if (!readSome(fd, chunk.data(), chunk.size(), got)) {
        ::close(fd);
        return std::nullopt;
      }
      if (first) e->title = ExtractTitle(std::string_view(chunk.data(), got), slug);
      first = false;
      h.Add(std::string_view(chunk.data(), got));
      total += got;
      if (got < chunk.size()) break;
    }
    if (total != static_cast<std::size_t>(st.st_size)) {
      ::close(fd);
      return std::nullopt;
    }
    e->digest = h.Finish();
    e->has_digest = true;
    out.fd = fd;
  }
  out.entry = e;
  caches.PutDoc(slug, std::move(e));
  if (History* h = eng.DocHistory()) h->NoticeRead(slug, st);
  return out;
}

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sets `seen` to `t` unless it holds a later time already.
void raiseTo(std::atomic<std::int64_t>& seen, std::int64_t t) {
  std::int64_t was = seen.load(std::memory_order_relaxed);
  while (was < t && !seen.compare_exchange_weak(was, t, std::memory_order_release,
                                                std::memory_order_relaxed)) {
  }
}

// The cached entry of the regular file `path` whose stamp is `st`, when it is current.
std::shared_ptr<const internal::DocEntry> currentDoc(internal::Caches& caches, std::string_view slug,
                                                     const struct stat& st) {
  auto e = caches.Doc(slug);
  if (e && e->known && e->stamp == internal::FileStamp::Of(st)) return e;
  return nullptr;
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

errors::Result<std::string> readDocFile(const Engine& eng, const std::string& path,
                                        struct stat* st) {
  auto f = eng.OpenFile(path);
  if (!f) return errors::Fail(f.error());
  if (st != nullptr) *st = f->st;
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
    const auto docSlug = docSlugOf(name);
    if (!docSlug) {
      if (debug && skippedDoc(eng.DocsDir(), name)) skipped.push_back(name);
      continue;
    }
    const std::string_view slug = *docSlug;
    const std::string path = files::Join(eng.DocsDir(), name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !docEntry(path, st)) continue;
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

namespace {

DocFile docFile(std::string slug, const struct stat& st) {
  return DocFile{
      .Slug = std::move(slug),
      .Size = static_cast<std::int64_t>(st.st_size),
      .ModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .ChangedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
      .Device = static_cast<std::uint64_t>(st.st_dev),
      .Inode = static_cast<std::uint64_t>(st.st_ino),
  };
}

}  // namespace

errors::Result<DocFile> Engine::DocsDirStamp() const {
  struct stat st;
  if (::stat(docsDir_.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return DocFile{};
    return errors::Fail(errors::Prefix("storage: list docs", errors::FromErrno(err, "stat", docsDir_)));
  }
  return docFile("", st);
}

errors::Result<std::vector<std::string>> Engine::DocSlugs() const {
  std::vector<std::string> out;
  DIR* d = ::opendir(docsDir_.c_str());
  if (d == nullptr) {
    const int err = errno;
    if (err == ENOENT) return out;
    return errors::Fail(errors::Prefix("storage: list docs", errors::FromErrno(err, "open", docsDir_)));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        return errors::Fail(errors::Prefix("storage: list docs", errors::FromErrno(errno, "readdirent", docsDir_)));
      }
      break;
    }
    if (e->d_type == DT_DIR) continue;
    if (const auto slug = docSlugOf(e->d_name)) out.emplace_back(*slug);
  }
  return out;
}

std::vector<std::optional<DocFile>> Engine::StatDocs(std::span<const std::string> slugs) const {
  std::vector<std::optional<DocFile>> out(slugs.size());
  const int dfd = ::open(docsDir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return out;
  std::string name;
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    name.assign(slugs[i]).append(".md");
    // One call for a plain file; a link is followed with a second.
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool symlink = S_ISLNK(st.st_mode);
    if (symlink && ::fstatat(dfd, name.c_str(), &st, 0) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    out[i] = docFile(slugs[i], st);
    out[i]->Linked = symlink || st.st_nlink > 1;
  }
  ::close(dfd);
  return out;
}

errors::Result<std::vector<DocFile>> Engine::ScanDocs() const {
  auto slugs = DocSlugs();
  if (!slugs) return errors::Fail(slugs.error());
  std::vector<DocFile> out;
  for (auto& f : StatDocs(*slugs)) {
    if (f) out.push_back(std::move(*f));
  }
  return out;
}

errors::Result<std::string> Engine::ReadDoc(std::string_view slug) const {
  auto path = internal::docPath(*this, slug);
  if (!path) return errors::Fail(path.error());
  struct stat st;
  auto content = internal::readDocFile(*this, *path, &st);
  if (content) {
    if (history_) {
      if (auto norm = NormalizeSlug(slug)) history_->NoticeRead(*norm, st);
    }
    return content;
  }
  // EINVAL: no regular file there (a directory, a FIFO), which is no document either.
  if (content.error().Errno() == ENOENT || content.error().Errno() == EINVAL)
    return errors::Fail(notFound(slug));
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
  if (!S_ISREG(st.st_mode)) return errors::Fail(notFound(slug));
  // Only a regular file has its title read; a link leading out of the data root is missing.
  auto file = OpenFile(path);
  if (!file && file.error().Errno() == ENOENT) return errors::Fail(notFound(slug));
  DocMeta meta;
  meta.Slug = *norm;
  meta.Size = static_cast<std::int64_t>(st.st_size);
  meta.Modified = modTime(st);
  // ExtractTitle looks at the first 64 KiB only, which is all readTitle reads.
  meta.Title = file ? internal::readTitle(*this, path, *norm) : TitleizeSlug(*norm);
  meta.Comments = CommentCount(*norm);
  return meta;
}

errors::Result<std::vector<DocMeta>> Engine::ListDocs() {
  auto l = Listing(false);
  if (!l) return errors::Fail(l.error());
  return (*l)->Docs;
}

errors::Result<std::vector<DocMeta>> Engine::ListDocsDetailed() {
  auto l = Listing(true);
  if (!l) return errors::Fail(l.error());
  return (*l)->Docs;
}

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
                                         const DocCheck& check, const Author& author) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  const std::string path = files::Join(docsDir_, *norm + ".md");
  SavedDoc saved;
  saved.Content = storedText(in);
  {
    auto held = internal::lockFor(*this, *norm);
    if (!held) return errors::Fail(held.error());
    struct stat st;
    // A directory or special file in the document's place (or a link to one) is left alone:
    // it is no document, and the rename would replace a FIFO or fail on a directory.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return errors::Fail(notFound(slug));
    std::optional<std::string> current;
    if (check || history_) {
      auto read = internal::readDocFile(*this, path);
      if (!read && read.error().Errno() != ENOENT) {
        return errors::Fail(errors::Prefix("storage: read doc " + text::Quote(slug), read.error()));
      }
      if (read) current = std::move(*read);
      saved.Created = !current;
      if (check) {
        if (auto ok = check(current ? &*current : nullptr); !ok) return errors::Fail(ok.error());
      }
    } else {
      saved.Created = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    }
    auto failed = [&](const errors::Error& err) {
      return errors::Fail(errors::Prefix("storage: save doc " + text::Quote(slug), err));
    };
    // The commit goes first: a save the history cannot record is not made.
    std::unique_ptr<internal::HistoryTx> tx;
    if (history_) {
      auto begun = history_->Begin();
      if (!begun) return failed(begun.error());
      tx = std::move(*begun);
      if (auto r = tx->SyncDisk(*norm, current ? &*current : nullptr); !r) return failed(r.error());
      if (auto r =
              tx->Add(saved.Created ? "create" : "save", *norm, &saved.Content, author, in.Summary);
          !r) {
        return failed(r.error());
      }
    }
    auto prepared = internal::PreparedFile::Write(path, saved.Content, kDocPerm);
    if (!prepared) return failed(prepared.error());
    if (tx) {
      if (auto r = tx->Publish(); !r) return failed(r.error());
    }
    internal::FileStamp written;
    if (auto r = prepared->Commit(&written); !r) {
      // Once the new text is in place the commit describes it, whatever else failed.
      if (tx && !prepared->Renamed()) revertOrWarn(*tx, *norm);
      return failed(r.error());
    }
    if (tx && written.ino != 0) tx->Written(*norm, written);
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

errors::Result<std::int64_t> Engine::DeleteDoc(std::string_view slug, const Author& author) {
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
  if (!docEntry(path, st)) return errors::Fail(notFound(slug));
  auto failed = [&](const errors::Error& err) {
    return errors::Fail(errors::Prefix("storage: delete doc " + text::Quote(slug), err));
  };
  // Both files are read first: the comments to put back should the document not go, and
  // for the history the text and the comments the commit keeps.
  const std::string commentsFile = internal::commentPath(*this, *norm);
  auto comments = readWhole(commentsFile);
  if (!comments) return failed(comments.error());
  std::unique_ptr<internal::HistoryTx> tx;
  if (history_) {
    auto content = internal::readDocFile(*this, path);
    if (!content) {
      // A link leading out of the data root, a pipe or a device: no document.
      if (content.error().Errno() == ENOENT || content.error().Errno() == EINVAL)
        return errors::Fail(notFound(slug));
      return failed(content.error());
    }
    auto begun = history_->Begin();
    if (!begun) return failed(begun.error());
    tx = std::move(*begun);
    if (auto r = tx->SyncDisk(*norm, &*content); !r) return failed(r.error());
    if (auto r = tx->Add("delete", *norm, nullptr, author, {}, *comments ? &**comments : nullptr);
        !r) {
      return failed(r.error());
    }
    if (auto r = tx->Publish(); !r) return failed(r.error());
  }
  // The comments first: when the document cannot go after them, they are written back.
  if (*comments && ::unlink(commentsFile.c_str()) != 0 && errno != ENOENT) {
    const errors::Error err = errors::FromErrno(errno, "remove", commentsFile);
    if (tx) revertOrWarn(*tx, *norm);
    return errors::Fail(errors::Prefix("storage: delete comments for " + text::Quote(*norm), err));
  }
  if (::unlink(path.c_str()) != 0) {
    const int errnum = errno;
    const errors::Error err = errors::FromErrno(errnum, "remove", path);
    if (*comments) {
      if (auto r = internal::writeFileAtomic(commentsFile, **comments, kCommentsFilePerm); !r) {
        log::Default()->Error("storage: comments not put back",
                              {{"slug", *norm}, {"error", r.error()}});
      }
    }
    if (tx) revertOrWarn(*tx, *norm);
    if (errnum == ENOENT) return errors::Fail(notFound(slug));
    return failed(err);
  }
  for (const std::string& dir : {docsDir_, commentsDir_}) {
    if (auto r = internal::syncDir(dir); !r) {
      log::Default()->Warn("storage: removal not flushed", {{"slug", *norm}, {"error", r.error()}});
    }
  }
  return static_cast<std::int64_t>(st.st_size);
}

DocBody::DocBody(DocBody&& o) noexcept
    : Meta(std::move(o.Meta)),
      Digest(o.Digest),
      Text(std::move(o.Text)),
      TextJSON(std::move(o.TextJSON)),
      File(std::exchange(o.File, -1)) {}

DocBody& DocBody::operator=(DocBody&& o) noexcept {
  if (this != &o) {
    if (File >= 0) ::close(File);
    Meta = std::move(o.Meta);
    Digest = o.Digest;
    Text = std::move(o.Text);
    TextJSON = std::move(o.TextJSON);
    File = std::exchange(o.File, -1);
  }
  return *this;
}

DocBody::~DocBody() {
  if (File >= 0) ::close(File);
}

namespace {

DocBody bodyOf(const internal::DocEntry& e, std::string_view slug) {
  DocBody b;
  b.Meta.Slug = std::string(slug);
  b.Meta.Title = e.title;
  b.Meta.Size = static_cast<std::int64_t>(e.stamp.size);
  b.Meta.Modified = timefmt::Instant::FromTimespec(e.stamp.mtime.tv_sec, e.stamp.mtime.tv_nsec);
  b.Digest = e.digest;
  b.Text = e.text;
  b.TextJSON = e.text_json;
  return b;
}

}  // namespace

errors::Result<DocBody> Engine::OpenDoc(std::string_view slug, bool withJSON) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  // docsDir_ is clean and a canonical slug has no separator: nothing for Join to clean.
  std::string path;
  path.reserve(docsDir_.size() + norm->size() + 4);
  path.append(docsDir_).append("/").append(*norm).append(".md");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto e = currentDoc(*caches_, *norm, st); e && e->has_digest) {
      if (e->text && withJSON && !e->text_json) {
        // The JSON form is made on the first request for it, and kept from then on.
        auto js = jsonForm(*e->text);
        if (caches_->TextRoom(js->size())) {
          auto with = std::make_shared<internal::DocEntry>(*e);
          with->text_json = js;
          caches_->PutDoc(*norm, with);
        }
        DocBody b = bodyOf(*e, *norm);
        b.TextJSON = std::move(js);
        return b;
      }
      if (e->text) return bodyOf(*e, *norm);
      // A large document: sent from the file, whose stamp must still be the entry's.
      if (auto file = OpenFile(path); file && internal::FileStamp::Of(file->st) == e->stamp) {
        DocBody b = bodyOf(*e, *norm);
        b.File = file->release();
        return b;
      }
    }
    if (auto loaded = loadDoc(*this, *caches_, path, *norm,
                              withJSON ? LoadFor::kServeJSON : LoadFor::kServe)) {
      DocBody b = bodyOf(*loaded->entry, *norm);
      b.Text = loaded->text;
      b.TextJSON = loaded->text_json;
      b.File = loaded->fd;
      return b;
    }
  } else if (errno == ENOENT) {
    caches_->DropDoc(*norm);
    if (history_) history_->NoticeGone(*norm);
  }
  // Links, directories, special files, files that changed while being read, missing ones:
  // read as ReadDoc reads, with what Stat reports.
  auto content = ReadDoc(slug);
  if (!content) return errors::Fail(content.error());
  DocBody b;
  b.Meta.Slug = *norm;
  if (::stat(path.c_str(), &st) == 0) {
    b.Meta.Size = static_cast<std::int64_t>(st.st_size);
    b.Meta.Modified = modTime(st);
  } else {
    b.Meta.Size = static_cast<std::int64_t>(content->size());
  }
  b.Meta.Title = ExtractTitle(*content, *norm);
  b.Digest = sha256(*content);
  b.Text = std::make_shared<const std::string>(std::move(*content));
  return b;
}

namespace internal {

// The count entry of the slug's comments file when it is current (read again when not);
// null without a file or when it cannot be read or parsed (then `count` is 0, or the
// comments the plain reading finds).
std::shared_ptr<const CountEntry> currentCount(Engine& eng, Caches& caches, std::string_view slug,
                                               std::int64_t& count) {
  count = 0;
  const std::string path = commentPath(eng, slug);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) caches.DropCount(slug);
    return nullptr;
  }
  if (auto e = caches.Count(slug); e && e->known && e->stamp == FileStamp::Of(st)) {
    count = e->count;
    return e;
  }
  const timespec read_at = FileClockNow();
  // Only a regular file is read: a FIFO or a device in its place counts the plain way.
  auto file = files::OpenRegular(path);
  const int fd = file ? file->release() : -1;
  struct stat fst = file ? file->st : st;
  std::string data;
  bool ok = fd >= 0;
  if (ok) {
    data.resize(static_cast<std::size_t>(fst.st_size) + 1);
    std::size_t got = 0;
    ok = readSome(fd, data.data(), data.size(), got) && got == static_cast<std::size_t>(fst.st_size);
    data.resize(got);
  }
  if (fd >= 0) ::close(fd);
  if (!ok) {
    if (auto list = eng.ListComments(slug)) count = static_cast<std::int64_t>(list->size());
    return nullptr;
  }
  auto list = decodeComments(data);
  if (!list) return nullptr;
  auto e = std::make_shared<CountEntry>();
  e->stamp = FileStamp::Of(fst);
  e->known = Known(e->stamp, read_at);
  e->count = count = static_cast<std::int64_t>(list->size());
  caches.PutCount(slug, e);
  return e;
}

}  // namespace internal

std::int64_t Engine::CommentCount(std::string_view slug) {
  std::int64_t n = 0;
  internal::currentCount(*this, *caches_, slug, n);
  return n;
}

namespace {

// The list as the API writes it inside its answer object, with each entry's section counts
// from `audiences` when given; "" when a time cannot be written.
std::string docsJSON(const std::vector<DocMeta>& docs,
                     const std::vector<std::optional<AudienceCounts>>* audiences = nullptr) {
  if (docs.empty()) return "[]";
  std::string out;
  out.reserve(docs.size() * (audiences ? 320 : 192));
  out += '[';
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const DocMeta& d = docs[i];
    auto modified = timefmt::FormatRFC3339Nano(d.Modified);
    if (!modified) return {};
    if (i > 0) out += ',';
    out += "\n    {\n      \"slug\": ";
    json::AppendString(out, d.Slug);
    out += ",\n      \"title\": ";
    json::AppendString(out, d.Title);
    out += ",\n      \"size\": ";
    out += std::to_string(d.Size);
    out += ",\n      \"comments\": ";
    out += std::to_string(d.Comments);
    out += ",\n      \"modified\": ";
    json::AppendString(out, *modified);
    if (audiences != nullptr && (*audiences)[i]) {
      const AudienceCounts& n = *(*audiences)[i];
      out += ",\n      \"audiences\": {\n        \"user\": " + std::to_string(n.user) +
             ",\n        \"operator\": " + std::to_string(n.operator_) +
             ",\n        \"developer\": " + std::to_string(n.developer) +
             ",\n        \"common\": " + std::to_string(n.common) + "\n      }";
    }
    out += "\n    }";
  }
  out += "\n  ]";
  return out;
}

void sortDocs(std::vector<DocMeta>& docs) {
  std::sort(docs.begin(), docs.end(), [](const DocMeta& a, const DocMeta& b) {
    if (a.Modified != b.Modified) return a.Modified > b.Modified;
    return a.Slug < b.Slug;
  });
}

bool isDocName(std::string_view name) {
  return text::HasSuffix(name, ".md") && name.front() != '.' && IsCanonicalSlug(name.substr(0, name.size() - 3));
}

}  // namespace

errors::Result<std::shared_ptr<const DocListing>> Engine::Listing(bool withComments) {
  if (log::Default()->Enabled(log::Level::Debug)) {
    // The skipped files are reported on every listing: the plain way.
    auto docs = internal::listDocs(*this, withComments);
    if (!docs) return errors::Fail(docs.error());
    auto l = std::make_shared<DocListing>();
    l->Docs = std::move(*docs);
    l->DocsJSON = docsJSON(l->Docs);
    return std::shared_ptr<const DocListing>(std::move(l));
  }
  struct stat dst {};
  if (::stat(docsDir_.c_str(), &dst) != 0) {
    if (errno == ENOENT) return std::make_shared<const DocListing>(DocListing{{}, "[]"});
  }
  auto names = caches_->Names();
  if (!(names && names->known && names->stamp == internal::FileStamp::Of(dst))) {
    const timespec read_at = internal::FileClockNow();
    if (::stat(docsDir_.c_str(), &dst) != 0) {
      if (errno == ENOENT) return std::make_shared<const DocListing>(DocListing{{}, "[]"});
    }
    auto all = readDirNames(docsDir_);
    if (!all) {
      if (all.error().Errno() == ENOENT) return std::make_shared<const DocListing>(DocListing{{}, "[]"});
      return errors::Fail(errors::Prefix("storage: list docs", all.error()));
    }
    auto n = std::make_shared<internal::NamesEntry>();
    n->stamp = internal::FileStamp::Of(dst);
    n->known = internal::Known(n->stamp, read_at);
    for (std::string& name : *all) {
      if (isDocName(name)) n->names.push_back(std::move(name));
    }
    names = n;
    caches_->PutNames(n);
    if (history_) history_->NoticeNames(n->names);
  }

  auto prev = caches_->Listing(withComments);
  auto docsFd = caches_->Dir(docsDir_, dst);
  std::shared_ptr<const internal::DirFd> commentsFd;
  std::shared_ptr<const internal::CommentNamesEntry> commentNames;
  if (withComments) {
    struct stat cst;
    if (::stat(commentsDir_.c_str(), &cst) == 0) {
      commentsFd = caches_->Dir(commentsDir_, cst);
      commentNames = caches_->CommentNames();
      if (!(commentNames && commentNames->known && commentNames->stamp == internal::FileStamp::Of(cst))) {
        commentNames = nullptr;
        const timespec read_at = internal::FileClockNow();
        if (::stat(commentsDir_.c_str(), &cst) == 0) {
          if (auto all = readDirNames(commentsDir_)) {
            auto n = std::make_shared<internal::CommentNamesEntry>();
            n->stamp = internal::FileStamp::Of(cst);
            n->known = internal::Known(n->stamp, read_at);
            for (std::string& name : *all) {
              if (text::HasSuffix(name, "-comments.json")) n->names.insert(std::move(name));
            }
            caches_->PutCommentNames(n);
            commentNames = std::move(n);
          }
        }
      }
    }
  }
  thread_local std::string commentsName;
  // What the comments file of `slug` is now: 1 and `cst` when there is one, 0 when there is
  // none, -1 when that cannot be told without the plain way. `looked` tells whether a stat
  // of the file itself told it (not the names of comments/).
  auto commentsStat = [&](std::string_view slug, struct stat& cst, bool& looked) -> int {
    looked = false;
    if (!commentsFd) return -1;
    commentsName.assign(slug);
    commentsName += "-comments.json";
    // A name the directory does not hold is no file (nor one that the stat would find).
    if (commentNames && !commentNames->names.contains(commentsName)) return 0;
    looked = true;
    if (::fstatat(commentsFd->fd, commentsName.c_str(), &cst, 0) == 0) return 1;
    return errno == ENOENT ? 0 : -1;
  };

  // The last listing again when every file it was made of is as it was then. A file that
  // another thread has found unchanged since this call began is not looked at again.
  const std::int64_t asked = steadyNs();
  auto current = [&](const std::shared_ptr<const internal::ListingEntry>& prev) {
    if (!docsFd || !prev || prev->names != names || prev->parts.size() != names->names.size()) return false;
    const std::size_t n = names->names.size();
    if (n == 0) return true;
    const std::size_t start = prev->next_start.fetch_add(n / 7 + 1, std::memory_order_relaxed) % n;
    std::int64_t now = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      const std::string& name = names->names[i];
      const internal::ListingPart& part = prev->parts[i];
      std::atomic<std::int64_t>& docSeen = prev->seen[2 * i];
      std::atomic<std::int64_t>& countSeen = prev->seen[2 * i + 1];
      // Every stat below begins after `now`.
      if (k % 16 == 0) now = steadyNs();
      if (docSeen.load(std::memory_order_acquire) < asked) {
        struct stat st {};
        const bool found = ::fstatat(docsFd->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        // Neither a regular file nor a link: a directory or special file, which is not listed.
        if (!found || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
          if (!(part.doc == nullptr && (found || errno == ENOENT))) return false;
        } else if (!part.doc || !part.doc->known ||
                   !(part.doc->stamp == internal::FileStamp::Of(st))) {
          return false;
        }
        raiseTo(docSeen, now);
      }
      // A name that is not listed (gone, or a directory) has no count to check.
      if (!part.doc || !withComments || countSeen.load(std::memory_order_acquire) >= asked)
        continue;
      struct stat cst;
      bool looked = false;
      switch (commentsStat(std::string_view(name).substr(0, name.size() - 3), cst, looked)) {
        case 1:
          if (!(part.count && part.count->known && part.count->stamp == internal::FileStamp::Of(cst))) return false;
          break;
        case 0:
          if (!(part.count == nullptr && part.comments == 0)) return false;
          break;
        default:
          return false;
      }
      if (looked) raiseTo(countSeen, now);
    }
    return true;
  };
  if (current(prev)) return prev->listing;
  // One thread builds the listing while the others wait for it and use it when it is current,
  // rather than all reading the same changed files at once.
  std::unique_lock building(caches_->ListingBuild());
  prev = caches_->Listing(withComments);
  if (current(prev)) return prev->listing;

  auto next = std::make_shared<internal::ListingEntry>();
  next->names = names;
  next->parts.resize(names->names.size());
  next->seen = std::make_unique<std::atomic<std::int64_t>[]>(2 * names->names.size());
  std::vector<DocMeta> plain;  // documents that are not regular files, read the plain way
  for (std::size_t i = 0; i < names->names.size(); ++i) {
    const std::string& name = names->names[i];
    const std::string_view slug = std::string_view(name).substr(0, name.size() - 3);
    const std::string path = files::Join(docsDir_, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !docEntry(path, st)) continue;
    // A link is listed with its own metadata, but only when what it leads to may be read:
    // one leading out of the data root counts as missing.
    if (S_ISLNK(st.st_mode) && LeadsOut(path)) continue;
    std::shared_ptr<const internal::DocEntry> doc;
    if (S_ISREG(st.st_mode)) {
      doc = currentDoc(*caches_, slug, st);
      if (!doc) {
        if (auto loaded = loadDoc(*this, *caches_, path, slug, LoadFor::kTitle)) {
          if (loaded->fd >= 0) ::close(loaded->fd);
          // Listed with the stamp seen here: the entry must be of that very version.
          if (loaded->entry->stamp == internal::FileStamp::Of(st)) doc = loaded->entry;
        }
      }
    }
    if (!doc) {
      DocMeta meta;
      meta.Slug = std::string(slug);
      meta.Title = internal::readTitle(*this, path, slug);
      meta.Size = static_cast<std::int64_t>(st.st_size);
      meta.Modified = modTime(st);
      if (withComments) meta.Comments = CommentCount(meta.Slug);
      plain.push_back(std::move(meta));
      continue;
    }
    internal::ListingPart& part = next->parts[i];
    if (withComments) part.count = internal::currentCount(*this, *caches_, slug, part.comments);
    part.doc = std::move(doc);
  }

  auto l = std::make_shared<DocListing>();
  l->Docs.reserve(next->parts.size() + plain.size());
  for (std::size_t i = 0; i < next->parts.size(); ++i) {
    const internal::ListingPart& part = next->parts[i];
    if (!part.doc) continue;
    DocMeta meta;
    const std::string& name = names->names[i];
    meta.Slug = name.substr(0, name.size() - 3);
    meta.Title = part.doc->title;
    meta.Size = static_cast<std::int64_t>(part.doc->stamp.size);
    meta.Modified = timefmt::Instant::FromTimespec(part.doc->stamp.mtime.tv_sec, part.doc->stamp.mtime.tv_nsec);
    meta.Comments = part.comments;
    l->Docs.push_back(std::move(meta));
  }
  for (DocMeta& meta : plain) l->Docs.push_back(std::move(meta));
  sortDocs(l->Docs);
  l->DocsJSON = docsJSON(l->Docs);
  next->listing = l;
  if (plain.empty()) caches_->PutListing(withComments, std::move(next));
  return std::shared_ptr<const DocListing>(std::move(l));
}

errors::Result<std::shared_ptr<const DocListing>> Engine::AudienceListing(bool withComments) {
  auto base = Listing(withComments);
  if (!base) return base;
  auto current = [&] {
    auto kept = caches_->AudienceListing(withComments);
    return kept && kept->base == *base ? kept->listing : nullptr;
  };
  if (auto l = current()) return l;
  // One thread counts while the others wait for its listing, rather than all reading the
  // same changed documents at once.
  std::unique_lock building(caches_->AudienceBuild());
  if (auto l = current()) return l;
  auto l = std::make_shared<DocListing>();
  l->Docs = (*base)->Docs;
  l->Audiences.reserve(l->Docs.size());
  for (const DocMeta& d : l->Docs) l->Audiences.push_back(SectionCounts(d.Slug));
  l->DocsJSON = docsJSON(l->Docs, &l->Audiences);
  caches_->PutAudienceListing(withComments, std::make_shared<const internal::AudienceListingEntry>(
                                                internal::AudienceListingEntry{*base, l}));
  return std::shared_ptr<const DocListing>(std::move(l));
}

std::optional<AudienceCounts> Engine::SectionCounts(std::string_view slug) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return std::nullopt;
  const std::string path = files::Join(docsDir_, *norm + ".md");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto e = caches_->Audiences(*norm);
    if (e && e->known && e->stamp == internal::FileStamp::Of(st)) return e->counts;
    const timespec read_at = internal::FileClockNow();
    auto file = OpenFile(path);
    if (!file) return std::nullopt;
    auto text = files::ReadRegular(*file, path, kMaxReadBytes);
    if (!text) return std::nullopt;
    auto next = std::make_shared<internal::AudienceEntry>();
    next->stamp = internal::FileStamp::Of(file->st);
    next->known = internal::Known(next->stamp, read_at);
    next->counts = CountSections(*text);
    // Kept only when what was read is the whole version the stamp stands for.
    if (text->size() == static_cast<std::size_t>(file->st.st_size))
      caches_->PutAudiences(*norm, next);
    return next->counts;
  }
  // Links and whatever else stands there: read the plain way, nothing kept.
  auto content = ReadDoc(*norm);
  if (!content) return std::nullopt;
  return CountSections(*content);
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
