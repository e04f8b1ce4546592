// Bringing a revision of a document back (Engine::RestoreDoc), and the summaries changes carry.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "storage/engine.hpp"
#include "storage/files.hpp"
#include "storage/history.hpp"
#include "storage/history_tx.hpp"
#include "storage/internal.hpp"
#include "storage/slug.hpp"

namespace pellor::storage {
namespace {

// Restoring puts an old text back as a new change on top of the history rather than rewinding it.
// RestoreDoc takes the revision's text first, then, holding the document's lock, lets the caller's
// check judge the current text, prepares the new files, publishes the history entry and finally
// commits comments and document, in that order. A failure before a file is renamed undoes the
// steps already made. The helpers read and merge the comments of a document that had been removed.
constexpr mode_t kFilePerm = 0644;

// The comments file at `path` as it is (nullopt: there is none).
errors::Result<std::optional<std::string>> readIfThere(const std::string& path) {
  auto f = files::OpenRegular(path);
  if (!f) {
    // Only a missing file counts as "none"; any other failure must stay an error, because
    // RestoreDoc deletes the comments file when undoing if it believes there was none before.
    if (f.error().Errno() == ENOENT) return std::optional<std::string>();
    return errors::Fail(f.error());
  }
  auto data = files::ReadRegular(*f, path, SIZE_MAX);
  if (!data) return errors::Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

// The comments a restore writes: those its removal kept and those posted since (by ID, the
// kept one winning), in the file's order. nullopt: leave the file as it is (the one there
// cannot be read as comments, so it is not replaced).
std::optional<std::string> mergedComments(const std::string& kept,
                                          const std::optional<std::string>& now) {
  // With nothing to merge, the kept text goes back byte for byte, without being decoded.
  if (!now || text::TrimSpace(*now).empty()) return kept;
  auto a = internal::decodeComments(kept);
  auto b = internal::decodeComments(*now);
  if (!a || !b) return std::nullopt;
  std::vector<Comment> all = std::move(*a);
  for (Comment& c : *b) {
    // The search also covers comments just appended, so an ID that occurs twice in the current
    // file is added once, its first occurrence winning.
    if (std::none_of(all.begin(), all.end(), [&](const Comment& k) { return k.ID == c.ID; }))
      all.push_back(std::move(c));
  }
  std::stable_sort(all.begin(), all.end(), [](const Comment& x, const Comment& y) {
    // Equal timestamps fall back to the ID, so "b" kept and "a" posted at the same instant come
    // out as a, b.
    if (x.Timestamp == y.Timestamp) return x.ID < y.ID;
    return x.Timestamp < y.Timestamp;
  });
  auto encoded = internal::encodeComments(all);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

}  // namespace

errors::Result<std::string> NormalizeSummary(std::string_view summary) {
  std::string out;
  out.reserve(summary.size());
  for (const char c : summary) {
    const auto u = static_cast<unsigned char>(c);
    // Each control byte becomes its own space, so "a\r\nb" turns into "a", two spaces, "b". Bytes
    // from 0x80 up pass through, which leaves UTF-8 sequences intact.
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  out = std::string(text::TrimSpace(out));
  if (text::RuneCount(out) > kMaxSummaryChars) {
    return errors::Fail(
        errors::Error("summary exceeds " + std::to_string(kMaxSummaryChars) + " characters"));
  }
  return out;
}

errors::Result<SavedDoc> Engine::RestoreDoc(std::string_view slug, std::string_view revision,
                                            const DocCheck& check, const Author& author,
                                            std::string_view summary) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  if (!history_)
    return errors::Fail(
        errors::Error("storage: restore doc " + text::Quote(slug) + ": the history is off"));
  // A revision never changes, so its text is taken before the locks.
  auto rev = history_->Text(*norm, revision);
  if (!rev) return errors::Fail(rev.error());
  const std::string path = files::Join(docsDir_, *norm + ".md");
  const std::string commentsFile = internal::commentPath(*this, *norm);
  auto failed = [&](const errors::Error& err) {
    return errors::Fail(errors::Prefix("storage: restore doc " + text::Quote(slug), err));
  };
  SavedDoc saved;
  saved.Content = std::move(rev->Text);
  {
    auto held = internal::lockFor(*this, *norm);
    if (!held) return errors::Fail(held.error());
    std::optional<std::string> current;
    auto read = internal::readDocFile(*this, path);
    // A missing document is no error here: it is the case of restoring one that was removed, and
    // `current` stays empty.
    if (!read && read.error().Errno() != ENOENT) {
      return errors::Fail(errors::Prefix("storage: read doc " + text::Quote(slug), read.error()));
    }
    if (read) current = std::move(*read);
    saved.Created = !current;
    if (check) {
      // The check gets nullptr when there is no document, and its error is returned without the
      // prefix other failures get.
      if (auto ok = check(current ? &*current : nullptr); !ok) return errors::Fail(ok.error());
    }
    auto begun = history_->Begin();
    if (!begun) return failed(begun.error());
    auto& tx = **begun;
    if (auto r = tx.SyncDisk(*norm, current ? &*current : nullptr); !r) return failed(r.error());
    // A document that comes back gets the comments its removal kept.
    std::optional<std::string> comments, before;
    // A document that still exists keeps its comments file untouched.
    if (saved.Created) {
      if (auto kept = tx.KeptComments(*norm)) {
        auto now = readIfThere(commentsFile);
        if (!now) return failed(now.error());
        before = *now;
        comments = mergedComments(*kept, *now);
        if (!comments) {
          log::Default()->Warn(
              "storage: kept comments not restored; the comments file cannot be read",
              {{"slug", *norm}});
        }
      }
    }
    std::string why(summary);
    // An ID of "0123456789abcdef" gives "restored from 0123456789ab"; a shorter ID is used whole.
    if (why.empty()) why = "restored from " + rev->Rev.ID.substr(0, 12);
    if (auto r = tx.Add("restore", *norm, &saved.Content, author, why); !r)
      return failed(r.error());
    // Both files are written before Publish, so a failure to write them is reported while the
    // history is still unpublished.
    auto doc = internal::PreparedFile::Write(path, saved.Content, kFilePerm);
    if (!doc) return failed(doc.error());
    std::optional<internal::PreparedFile> kept;
    if (comments) {
      auto p = internal::PreparedFile::Write(commentsFile, *comments, kFilePerm);
      if (!p) return failed(p.error());
      kept.emplace(std::move(*p));
    }
    if (auto r = tx.Publish(); !r) return failed(r.error());
    auto revert = [&] {
      if (auto r = tx.Revert(); !r) {
        log::Default()->Error("storage: history not put back",
                              {{"slug", *norm}, {"error", r.error()}});
      }
    };
    if (kept) {
      // If the rename took place despite the error, the merged comments are already in place and
      // the restore goes on.
      if (auto r = kept->Commit(); !r && !kept->Renamed()) {
        revert();
        return failed(r.error());
      }
    }
    internal::FileStamp written;
    if (auto r = doc->Commit(&written); !r) {
      // The new text is already at its path, so the published history entry must stay; reverting
      // it would leave the two disagreeing.
      if (doc->Renamed()) return failed(r.error());
      if (kept) {
        // The comments as they were before.
        if (before) {
          // `before` holds the exact earlier bytes; when it is empty the file was created by this
          // restore and is removed instead.
          if (auto w = internal::writeFileAtomic(commentsFile, *before, kFilePerm); !w) {
            log::Default()->Error("storage: comments not put back",
                                  {{"slug", *norm}, {"error", w.error()}});
          }
        } else {
          ::unlink(commentsFile.c_str());
        }
      }
      revert();
      return failed(r.error());
    }
    if (written.ino != 0) tx.Written(*norm, written);
    saved.Meta.Slug = *norm;
    saved.Meta.Title = ExtractTitle(saved.Content, *norm);
    saved.Meta.Size = static_cast<std::int64_t>(saved.Content.size());
    struct stat st;
    saved.Meta.Modified =
        ::stat(path.c_str(), &st) == 0
            ? timefmt::Instant::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)
            : timefmt::Instant::Now().UTC();
  }
  // Counted after the lock's scope has ended, so the number can include a comment posted just
  // after the restore.
  saved.Meta.Comments = CommentCount(*norm);
  return saved;
}

}  // namespace pellor::storage
