// The documents' history: a document's revisions, one revision's text, the diff between two,
// bringing a revision back, and the documents deleted and not brought back. Registered only
// while the history is on; the restore only with document editing on too.
#include <charconv>
#include <cstdint>
#include <string>

#include "auth/auth.hpp"
#include "platform/http/etag.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "router/answer.hpp"
#include "router/docwrite.hpp"
#include "router/router.hpp"
#include "storage/engine.hpp"
#include "storage/history.hpp"
#include "storage/slug.hpp"

namespace pellor::router {

namespace {

// A restore's body is small: a revision and a summary.
constexpr std::int64_t kMaxRestoreBytes = 64 << 10;
// The type name that clients see in decoding errors, both the one built below and those of
// json::ReadString.
constexpr std::string_view kRestoreInputName = "RestoreInput";

// The "limit" parameter: absent or blank gives the default; otherwise a whole number from 1
// to storage::kMaxHistoryLimit.
errors::Result<std::size_t> historyLimit(const http::Request& r) {
  const std::string raw(text::TrimSpace(r.QueryValue("limit")));
  if (raw.empty()) return storage::kDefaultHistoryLimit;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // from_chars stops at the first byte that is no digit, so the end check is what refuses "10x". A
  // sign, as in "-5" or "+5", and a number too large for size_t are reported through ec. Leading
  // zeros pass: "007" is 7.
  if (ec != std::errc() || end != raw.data() + raw.size() || n < 1 ||
      n > storage::kMaxHistoryLimit) {
    return errors::Fail(errors::Error("limit " + text::Quote(raw) +
                                      " is not a whole number from 1 to " +
                                      std::to_string(storage::kMaxHistoryLimit)));
  }
  return n;
}

// Fails as a whole when the time has no JSON form; the callers hand that error to writeBuilt.
errors::Result<json::Object> revisionJSON(const storage::Revision& rev) {
  auto time = json::InstantValue(rev.Time);
  if (!time) return errors::Fail(time.error());
  json::Object o;
  o["id"] = rev.ID;
  o["time"] = std::move(*time);
  o["author"] = rev.Author;
  o["kind"] = rev.Kind;
  o["size"] = rev.Size;
  o["summary"] = rev.Summary;
  o["removed"] = rev.Removed;
  return o;
}

// Summary is normalised by the decoder, while Revision goes to the engine as it was sent.
struct RestoreInput {
  std::string Revision;
  std::string Summary;
};

// {"revision": text (required), "summary": text (optional)}; what follows the object is not
// examined.
errors::Result<RestoreInput> decodeRestoreInput(std::string_view body) {
  auto parsed = json::DecodeOne(body);
  if (!parsed) return errors::Fail(parsed.error());
  if (!parsed->is_object()) {
    // The body "null" is reported as a missing revision, whereas an array or a number gets the
    // type error that names its kind.
    if (parsed->is_null()) return errors::Fail(errors::Error("revision is required"));
    return errors::Fail(errors::Error("json: cannot unmarshal " +
                                      std::string(json::KindName(*parsed)) +
                                      " into value of type " + std::string(kRestoreInputName)));
  }
  const json::Object& obj = parsed->get_object();
  const json::Value* revision = json::Member(obj, "revision");
  // An explicit null counts as absent. This is checked ahead of the loop because the loop treats
  // both fields alike and does not know that one is required.
  if (revision == nullptr || revision->is_null())
    return errors::Fail(errors::Error("revision is required"));
  RestoreInput in;
  // The first field that fails ends the decoding, so a bad revision is reported before a bad
  // summary.
  for (auto [field, out] : {std::pair<std::string_view, std::string*>{"revision", &in.Revision},
                            {"summary", &in.Summary}}) {
    if (auto st = json::ReadString(obj, field, *out, kRestoreInputName); !st)
      return errors::Fail(st.error());
  }
  // Runs for an absent summary too, which is then the empty string. A refusal reaches the client
  // as 400 through restoreDoc.
  auto summary = storage::NormalizeSummary(in.Summary);
  if (!summary) return errors::Fail(summary.error());
  in.Summary = std::move(*summary);
  return in;
}

}  // namespace

void handler::docHistory(http::ResponseWriter& w, http::Request& r) const {
  auto limit = historyLimit(r);
  if (!limit) {
    writeError(w, r, 400, "invalid_query", limit.error().message());
    return;
  }
  const std::string slug = r.PathValue("slug");
  // An absent parameter and a blank one both reach List as the empty string.
  const std::string before(text::TrimSpace(r.QueryValue("before")));
  auto page = engine->DocHistory()->List(slug, *limit, before);
  if (!page) {
    writeStoreError(w, r, page.error(), "history");
    return;
  }
  json::Array revisions;
  revisions.reserve(page->Revisions.size());
  for (const storage::Revision& rev : page->Revisions) {
    auto o = revisionJSON(rev);
    if (!o) {
      // One revision that cannot be written as JSON fails the whole answer instead of being left
      // out silently. Nothing has been sent by then, since the array is completed before
      // writeJSON.
      writeBuilt(w, 200, errors::Fail(o.error()));
      return;
    }
    revisions.push_back(std::move(*o));
  }
  json::Object out;
  // List gets the slug as it stands in the path; the answer shows the slugified form.
  out["slug"] = storage::Slugify(slug);
  out["revisions"] = std::move(revisions);
  if (page->Next.empty()) {
    // An explicit null, not an empty string, tells the client that there is no further page.
    out["next"] = nullptr;
  } else {
    out["next"] = page->Next;
  }
  writeJSON(w, 200, out);
}

void handler::docRevision(http::ResponseWriter& w, http::Request& r) const {
  const std::string slug = r.PathValue("slug");
  auto rev = engine->DocHistory()->Text(slug, r.PathValue("id"));
  if (!rev) {
    writeStoreError(w, r, rev.error(), "history");
    return;
  }
  // Set before the branch so that the JSON and the Markdown answer carry the same tag. It depends
  // on the text alone, not on the revision's id or time.
  w.Header().Set("ETag", docETag(rev->Text));
  if (wantsJSON(r)) {
    auto revision = revisionJSON(rev->Rev);
    auto modified = json::InstantValue(rev->Rev.Time);
    // Both conversions are tried before either is used; when both fail, the error of the revision
    // is the one passed on.
    if (!revision || !modified) {
      writeBuilt(w, 200, errors::Fail(revision ? modified.error() : revision.error()));
      return;
    }
    const std::string norm = storage::Slugify(slug);
    json::Object out;
    // The count belongs to the document as it is now, not as it was at this revision; the title
    // below, in contrast, comes from the old text and may differ from the current one.
    out["comments"] = engine->CommentCount(norm);
    out["content"] = rev->Text;
    out["modified"] = std::move(*modified);
    out["revision"] = std::move(*revision);
    out["size"] = static_cast<std::int64_t>(rev->Text.size());
    out["slug"] = norm;
    out["title"] = storage::ExtractTitle(rev->Text, norm);
    writeJSON(w, 200, out);
    return;
  }
  w.Header().Set("Content-Type", "text/markdown; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  // The 200 is already sent, so a failed write can only be logged.
  if (auto res = w.Write(rev->Text); res.err) {
    cfg.Logger->Error("write markdown response", {{"error", *res.err}, {"slug", slug}});
  }
}

void handler::docRevisionDiff(http::ResponseWriter& w, http::Request& r) const {
  const std::string slug = r.PathValue("slug");
  const std::string to(text::TrimSpace(r.QueryValue("to")));
  // Computed in full before any header is set, so a failure can still be answered with an error
  // status. An absent "to" arrives here as the empty string, and Diff decides what that compares
  // with.
  auto diff = engine->DocHistory()->Diff(slug, r.PathValue("id"), to);
  if (!diff) {
    writeStoreError(w, r, diff.error(), "history");
    return;
  }
  w.Header().Set("Content-Type", "text/x-diff; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (auto res = w.Write(*diff); res.err) {
    cfg.Logger->Error("write diff response", {{"error", *res.err}, {"slug", slug}});
  }
}

void handler::restoreDoc(http::ResponseWriter& w, http::Request& r) const {
  // The order matters: a request without the right to edit is refused before it can use up any of
  // saveLimiter, and a request the limiter turns away is answered before its body is read.
  if (!mayWriteDocs(cfg, r)) {
    writeError(w, r, 403, "forbidden", "document editing requires an administrator");
    return;
  }
  if (!admit(*saveLimiter, "document saves", w, r)) return;
  std::string body;
  // At most 65536 bytes (64 << 10) are taken. A longer body ends in 413, any other read error in
  // 400, and the store is untouched in both cases.
  if (auto read = http::ReadAll(*http::MaxBytesReader(r.body, kMaxRestoreBytes), body); !read) {
    if (errors::Is(read.error(), http::ErrBodyTooLarge)) {
      writeError(w, r, 413, "payload_too_large",
                 "request body exceeds " + std::to_string(kMaxRestoreBytes) + " bytes");
    } else {
      writeError(w, r, 400, "invalid_body",
                 "expected JSON with revision: " + read.error().message());
    }
    return;
  }
  auto input = decodeRestoreInput(body);
  if (!input) {
    writeError(w, r, 400, "invalid_body",
               "expected JSON with revision: " + input.error().message());
    return;
  }
  const std::string slug = r.PathValue("slug");
  // The request's conditions and author go to the engine together with the restore; this method
  // does not check the conditions itself.
  auto saved =
      engine->RestoreDoc(slug, input->Revision, conditionsOf(r), authorOf(r), input->Summary);
  if (!saved) {
    writeSaveError(*this, w, r, saved.error(), slug, "restore_doc");
    return;
  }
  // The slug and size logged are those the engine saved, while the revision is the one the client
  // asked for. Failed restores do not get this line.
  std::vector<log::Attr> attrs{
      {"slug", saved->Meta.Slug}, {"revision", input->Revision}, {"size", saved->Meta.Size}};
  addUser(attrs, r);
  cfg.Logger->Info("document restored", attrs);
  writeSavedDoc(w, *saved);
}

void handler::deletedDocs(http::ResponseWriter& w, http::Request& r) const {
  // The list comes without a limit or pages, unlike that of docHistory.
  auto deleted = engine->DocHistory()->Deleted();
  if (!deleted) {
    writeStoreError(w, r, deleted.error(), "history");
    return;
  }
  json::Array list;
  list.reserve(deleted->size());
  for (const storage::DeletedDoc& d : *deleted) {
    auto time = json::InstantValue(d.Rev.Time);
    if (!time) {
      // As in docHistory, a single time without a JSON form fails the whole list.
      writeBuilt(w, 200, errors::Fail(time.error()));
      return;
    }
    json::Object o;
    o["slug"] = d.Slug;
    o["title"] = d.Title;
    o["time"] = std::move(*time);
    o["author"] = d.Rev.Author;
    o["kind"] = d.Rev.Kind;
    o["revision"] = d.Rev.ID;
    o["size"] = d.Rev.Size;
    list.push_back(std::move(o));
  }
  json::Object out;
  // Must be read before the move on the next statement, after which the size of list can no longer
  // be relied on.
  out["count"] = static_cast<std::int64_t>(list.size());
  out["deleted"] = std::move(list);
  writeJSON(w, 200, out);
}

}  // namespace pellor::router
