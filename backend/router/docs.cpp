// Document endpoints: the list (optionally searched or with comment counts), one document
// as Markdown or JSON, and, with document editing on, saving and deleting one.
#include <cerrno>
#include <span>
#include <string>

#include <unistd.h>

#include <openssl/evp.h>

#include "auth/auth.hpp"
#include "platform/http/etag.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/instant.hpp"
#include "router/answer.hpp"
#include "router/docwrite.hpp"
#include "router/router.hpp"
#include "search/index.hpp"
#include "storage/engine.hpp"
#include "storage/segments.hpp"
#include "storage/slug.hpp"

namespace pellor::router {

namespace {

// getDoc's JSON form.
json::Object docJSON(const storage::DocMeta& meta, const std::string& content,
                     json::Value modified) {
  // The members go in by alphabetical order of their names. getDoc writes the same object as text
  // by hand, so a member added, renamed or moved here has to change in its head and tail strings
  // too.
  json::Object out;
  out["comments"] = meta.Comments;
  out["content"] = content;
  out["modified"] = std::move(modified);
  out["size"] = meta.Size;
  out["slug"] = meta.Slug;
  out["title"] = meta.Title;
  return out;
}

// Goes into the type errors of decodeDocInput and of json::ReadString, so a client sees the same
// type name whether the whole body or one field is of the wrong kind.
constexpr std::string_view kDocInputName = "DocInput";
constexpr std::string_view kChangedMessage =
    "the document changed since it was opened; reload it before saving";

// What the check of a save refuses with; the handler turns both into 412 "conflict".
const errors::Error errDocChanged("document changed");
// conditionsOf returns this one for If-None-Match and errDocChanged for If-Match. writeSaveError
// tells them apart to choose the message: this one names the slug, the other asks for a reload.
const errors::Error errDocExists("document exists");

// Reads the save body: one JSON object with the text "content" (required) and the texts
// "title" and "summary" (optional). Like the comments body, what follows the object is not
// examined.
errors::Result<storage::DocInput> decodeDocInput(std::string_view body) {
  auto parsed = json::DecodeOne(body);
  if (!parsed) return errors::Fail(parsed.error());
  // Has to come before the object test: a body of `null` is answered like an object without
  // content, not as a value of the wrong type.
  if (parsed->is_null()) return errors::Fail(errors::Error("content is required"));
  if (!parsed->is_object()) {
    return errors::Fail(errors::Error("json: cannot unmarshal " +
                                      std::string(json::KindName(*parsed)) +
                                      " into value of type " + std::string(kDocInputName)));
  }
  const json::Object& obj = parsed->get_object();
  // The loop below treats the three fields alike, and two of them may be absent, so the required
  // one is checked first. Absent and null are refused here; an empty string passes this test.
  const json::Value* content = json::Member(obj, "content");
  if (content == nullptr || content->is_null()) {
    return errors::Fail(errors::Error("content is required"));
  }
  storage::DocInput in;
  // Pairs each member name with the place its text goes to. The first field that cannot be read
  // ends the decoding, so `in` is returned only when all three went through.
  for (auto [field, out] : {std::pair<std::string_view, std::string*>{"content", &in.Content},
                            {"title", &in.Title},
                            {"summary", &in.Summary}}) {
    if (auto st = json::ReadString(obj, field, *out, kDocInputName); !st) {
      return errors::Fail(st.error());
    }
  }
  // Normalized here and not in the handler, so a summary that is refused gives saveDoc the same
  // 400 "invalid_body" as any other decoding error.
  auto summary = storage::NormalizeSummary(in.Summary);
  if (!summary) return errors::Fail(summary.error());
  in.Summary = std::move(*summary);
  return in;
}

// The `size` bytes of the open file `fd` from its start.
errors::Result<std::string> readAll(int fd, std::int64_t size) {
  // `size` must not be negative, as it is cast to an unsigned length. The buffer is allocated
  // whole up front and filled in place.
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for. With a size of 10 and a first read of 6, `got`
  // becomes 6 and the next call asks for 4 bytes at offset 6.
  while (got < out.size()) {
    // pread takes its offset as an argument, so the descriptor's own file position neither matters
    // nor moves.
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    // An interrupted call has read nothing and is repeated. This test must stay ahead of the next
    // one, which would report the interruption as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::FromErrno(errno, "read"));
    // The file ended before `size` bytes, for example because it was cut short after its size was
    // taken. The resize below then drops the zero bytes that were not filled.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The list answer through the JSON writer.
// With `audiences` (the store to count in), each entry also tells how many level-2 sections
// of each kind the document has, left out for one that cannot be read now.
void writeDocList(http::ResponseWriter& w, const std::string& root,
                  const std::vector<storage::DocMeta>& docs, const std::string& query,
                  storage::Engine* audiences = nullptr) {
  // The array has one entry per document in the order of `docs`; the loop below relies on that
  // when it uses the same index for both.
  auto list = toJSONArray(docs);
  if (!list) {
    writeBuilt(w, 200, errors::Fail(list.error()));
    return;
  }
  if (audiences != nullptr) {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      auto counts = audiences->SectionCounts(docs[i].Slug);
      // A document whose sections cannot be counted keeps its entry without "audiences"; the rest
      // of the list is still answered.
      if (!counts) continue;
      const storage::AudienceCounts& n = *counts;
      json::Object kinds;
      kinds["user"] = n.user;
      // The field has a trailing underscore because `operator` is a C++ keyword; the JSON name
      // goes without it.
      kinds["operator"] = n.operator_;
      kinds["developer"] = n.developer;
      kinds["common"] = n.common;
      (*list).as_array()[i].as_object()["audiences"] = std::move(kinds);
    }
  }
  // listDocs writes this same object as text when it has the list's JSON form ready, so names,
  // order and layout must agree in both places.
  json::Object out;
  out["count"] = static_cast<std::int64_t>(docs.size());
  out["data_root"] = root;
  out["docs"] = std::move(*list);
  out["query"] = query;
  writeJSON(w, 200, out);
}

// All values of a header joined as one list.
std::string headerList(const http::Request& r, std::string_view key) {
  // Empty values are skipped so that they leave no stray comma: the values "a", nothing and "b"
  // give "a, b". A header that is absent gives an empty string, which conditionsOf takes as no
  // condition.
  std::string out;
  for (const std::string& v : r.header.Values(key)) {
    if (v.empty()) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

}  // namespace

storage::DocCheck conditionsOf(const http::Request& r) {
  std::string ifMatch = headerList(r, "If-Match");
  std::string ifNoneMatch = headerList(r, "If-None-Match");
  if (ifMatch.empty() && ifNoneMatch.empty()) return {};
  // The check runs later, inside the store's save, so it holds its own copies of the two lists.
  // `current` is the stored text, or null when there is no document yet.
  return [ifMatch, ifNoneMatch](const std::string* current) -> errors::Result<void> {
    const std::string tag = current ? docETag(*current) : std::string();
    if (!ifMatch.empty()) {
      // The null test comes first, so without a document even `If-Match: *` is refused. The
      // comparison is the strong one, which a weak tag (W/"...") does not satisfy.
      const bool ok = current != nullptr && http::ETagListMatch(ifMatch, [&](std::string_view t) {
                                              return http::ETagStrongMatch(t, tag);
                                            }) == http::Cond::kTrue;
      if (!ok) return errors::Fail(errDocChanged);
    }
    // Without a document this condition holds, whatever the list says. `If-None-Match: *`
    // therefore means "create only": the save goes through when `current` is null and gives
    // errDocExists otherwise.
    if (!ifNoneMatch.empty() && current != nullptr &&
        http::ETagListMatch(ifNoneMatch, [&](std::string_view t) {
          return http::ETagWeakMatch(t, tag);
        }) == http::Cond::kTrue) {
      return errors::Fail(errDocExists);
    }
    return {};
  };
}

void addUser(std::vector<log::Attr>& attrs, const http::Request& r) {
  // For a request without a user the attributes stay as they were, so the log line has no
  // "user_id" at all instead of an empty one.
  if (auto user = auth::UserFromContext(r.context)) attrs.push_back({"user_id", user->ID});
}

storage::Author authorOf(const http::Request& r) {
  storage::Author a;
  if (auto user = auth::UserFromContext(r.context)) {
    a.Name = !user->DisplayName.empty() ? user->DisplayName
             : !user->Email.empty()     ? user->Email
                                        : user->ID;
    // The address falls back straight to the id, not to the display name. A user with id "u1",
    // display name "Ann" and no address is recorded as "Ann" with "u1" in place of the address.
    a.Email = !user->Email.empty() ? user->Email : user->ID;
  }
  return a;
}

void writeSaveError(const handler& h, http::ResponseWriter& w, const http::Request& r,
                    const errors::Error& err, std::string_view slug, std::string_view op) {
  if (err.SameAs(errDocChanged)) {
    writeError(w, r, 412, "conflict", kChangedMessage);
  } else if (err.SameAs(errDocExists)) {
    // Slugify turns the path's spelling into the stored one, so a save to "My Doc" is told that
    // "my-doc" already exists.
    writeError(w, r, 412, "conflict",
               "document " + text::Quote(storage::Slugify(slug)) + " already exists");
  } else {
    h.writeStoreError(w, r, err, op);
  }
}

void writeSavedDoc(http::ResponseWriter& w, const storage::SavedDoc& saved) {
  // Set before the answer is written, since headers cannot follow the status. The tag comes from
  // the function conditionsOf applies to the stored text, so a client can send it back in If-Match
  // with its next save.
  w.Header().Set("ETag", docETag(saved.Content));
  const int status = saved.Created ? 201 : 200;
  auto modified = json::InstantValue(saved.Meta.Modified);
  if (!modified) {
    // By now the document is stored; what fails here is the answer alone.
    writeBuilt(w, status, errors::Fail(modified.error()));
    return;
  }
  writeJSON(w, status, docJSON(saved.Meta, saved.Content, std::move(*modified)));
}

// A strong tag made from the content alone: the same text gives the same tag whatever its slug or
// time. SHA-256 gives 32 bytes, so the tag is 64 hex digits between two quotes.
std::string docETag(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // SHA-256 is always available; a failure would leave n at 0 and the tag empty of digits.
  EVP_Digest(content.data(), content.size(), md, &n, EVP_sha256(), nullptr);
  return digestETag(std::span<const unsigned char>(md, n));
}

// Split from docETag so that getDoc can make a tag from a digest it already has, without hashing
// the text again.
std::string digestETag(std::span<const unsigned char> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size() + 2);
  out.push_back('"');
  for (unsigned char b : digest) {
    // High half first: the byte 0xaf gives index 10, "a", then index 15, "f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  out.push_back('"');
  return out;
}

bool mayWriteDocs(const Config& cfg, const http::Request& r) {
  if (auto user = auth::UserFromContext(r.context)) {
    // Returns for any signed-in user, so one without the right is refused even where no browser
    // sign-in is set up. Requests without a user may write only when BrowserAuth is null.
    return user->IsAdmin() || user->Can("docs:write");
  }
  return cfg.BrowserAuth == nullptr;
}

bool wantsJSON(const http::Request& r) {
  // "json" is the one value with an effect. Any other, "md" included, leaves the choice to the
  // Accept header.
  if (text::ToLower(text::TrimSpace(r.QueryValue("format"))) == "json") return true;
  // A plain substring test on the raw header: no media-range or quality parsing.
  const std::string accept = r.header.Get("Accept");
  // A mention of Markdown anywhere in the header outweighs JSON, and the test is case-sensitive:
  // "application/json, text/markdown" gives Markdown.
  return accept.find("application/json") != std::string::npos &&
         accept.find("text/markdown") == std::string::npos;
}

void handler::listDocs(http::ResponseWriter& w, http::Request& r) const {
  const std::string query(text::TrimSpace(r.QueryValue("q")));
  const std::string counts = r.QueryValue("counts");
  const std::string audiences = r.QueryValue("audiences");
  const bool withAudiences = audiences == "1" || audiences == "true";
  // With counts the query is echoed but not applied: the client filters that list itself.
  if (counts == "1" || counts == "true" || query.empty()) {
    // False here means that the query is empty, since a query without counts goes to the search
    // below.
    const bool withCounts = counts == "1" || counts == "true";
    auto listing =
        withAudiences ? engine->AudienceListing(withCounts) : engine->Listing(withCounts);
    if (!listing) {
      writeStoreError(w, r, listing.error(), withCounts ? "list_docs" : "search");
      return;
    }
    if (!(*listing)->DocsJSON.empty()) {
      // The object writeJSON would write, with the list's JSON form as it is kept.
      std::string head = "{\n  \"count\": ";
      head += std::to_string((*listing)->Docs.size());
      head += ",\n  \"data_root\": ";
      json::AppendString(head, engine->Root());
      head += ",\n  \"docs\": ";
      std::string tail = ",\n  \"query\": ";
      json::AppendString(tail, query);
      tail += "\n}\n";
      // The pointer refers to the DocsJSON member but shares ownership of the whole listing. The
      // text is thus sent without a copy and stays alive even if the engine replaces its listing
      // meanwhile.
      writeJSONParts(w, 200, head, std::shared_ptr<const std::string>(*listing, &(*listing)->DocsJSON), tail);
      return;
    }
    writeDocList(w, engine->Root(), (*listing)->Docs, query,
                 withAudiences ? engine.get() : nullptr);
    return;
  }
  auto docs = engine->Search(query);
  if (!docs) {
    writeStoreError(w, r, docs.error(), counts == "1" || counts == "true" ? "list_docs" : "search");
    return;
  }
  writeDocList(w, engine->Root(), *docs, query, withAudiences ? engine.get() : nullptr);
}

// One audience's view of `doc`, in the form the request asks for: the intro, the shared
// sections and that audience's own sections, as the web client shows them. Its tag is that of
// the view's bytes; the JSON form has "audience" first and the view as "content".
namespace {

void writeDocView(const handler& h, http::ResponseWriter& w, const http::Request& r, const storage::DocBody& doc,
                  const std::string& audience) {
  std::string text;
  if (doc.Text) {
    text = *doc.Text;
  } else if (auto read = readAll(doc.File, doc.Meta.Size)) {
    text = std::move(*read);
  } else {
    h.writeStoreError(w, r, read.error(), "read_doc");
    return;
  }
  // The tag belongs to the view, while a save's conditions are checked against the stored text.
  // Sent back in If-Match, it matches only when the view equals the whole document.
  const std::string view = storage::AudienceMarkdown(text, audience);
  w.Header().Set("ETag", docETag(view));
  if (wantsJSON(r)) {
    auto modified = json::InstantValue(doc.Meta.Modified);
    if (!modified) {
      writeBuilt(w, 200, errors::Fail(modified.error()));
      return;
    }
    // `doc` is const, so the comment count is filled into a copy. "size" stays that of the whole
    // document, not of the view.
    storage::DocMeta meta = doc.Meta;
    meta.Comments = h.engine->CommentCount(doc.Meta.Slug);
    json::Object out;
    out["audience"] = audience;
    for (auto& m : docJSON(meta, view, std::move(*modified))) out[m.key()] = std::move(m.value());
    writeJSON(w, 200, out);
    return;
  }
  w.Header().Set("Content-Type", "text/markdown; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  // The status has been sent by now, so a failed write can no longer become an error answer and is
  // logged instead.
  if (auto res = w.Write(view); res.err) {
    h.cfg.Logger->Error("write markdown response", {{"error", *res.err}, {"slug", doc.Meta.Slug}});
  }
}

}  // namespace

void handler::getDoc(http::ResponseWriter& w, http::Request& r) const {
  const std::string slug = r.PathValue("slug");
  auto audience = audienceParam(r);
  // Tested before the document is opened: an invalid audience on a missing document gives 400, not
  // 404.
  if (!audience) {
    writeError(w, r, 400, "invalid_audience", audience.error().message());
    return;
  }
  // False for an audience's view even when JSON is wanted, because the view is cut from the plain
  // text. writeDocView asks wantsJSON again by itself.
  const bool json_form = audience->empty() && wantsJSON(r);
  auto doc = engine->OpenDoc(slug, json_form);
  if (!doc) {
    writeStoreError(w, r, doc.error(), "read_doc");
    return;
  }
  if (!audience->empty()) {
    writeDocView(*this, w, r, *doc, *audience);
    return;
  }

  w.Header().Set("ETag", digestETag(doc->Digest));
  if (json_form) {
    auto modified = timefmt::FormatRFC3339Nano(doc->Meta.Modified);
    if (!modified) {
      writeBuilt(w, 200, errors::Fail(json::InstantValue(doc->Meta.Modified).error()));
      return;
    }
    std::string content_json;
    // The content comes from the first source at hand: the encoded text kept with the document,
    // its plain text encoded here, or the file read and encoded. A read error can still be
    // answered properly because nothing has been written yet.
    if (!doc->TextJSON) {
      if (doc->Text) {
        json::AppendString(content_json, *doc->Text);
      } else if (auto read = readAll(doc->File, doc->Meta.Size)) {
        json::AppendString(content_json, *read);
      } else {
        writeStoreError(w, r, read.error(), "read_doc");
        return;
      }
    }
    // The object docJSON gives, written as writeJSON would write it.
    std::string head = "{\n  \"comments\": ";
    head += std::to_string(engine->CommentCount(doc->Meta.Slug));
    head += ",\n  \"content\": ";
    std::string tail = ",\n  \"modified\": ";
    json::AppendString(tail, *modified);
    tail += ",\n  \"size\": ";
    tail += std::to_string(doc->Meta.Size);
    tail += ",\n  \"slug\": ";
    json::AppendString(tail, doc->Meta.Slug);
    tail += ",\n  \"title\": ";
    json::AppendString(tail, doc->Meta.Title);
    tail += "\n}\n";
    std::shared_ptr<const std::string> content = doc->TextJSON;
    if (!content) content = std::make_shared<const std::string>(std::move(content_json));
    writeJSONParts(w, 200, head, std::move(content), tail);
    return;
  }

  w.Header().Set("Content-Type", "text/markdown; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  http::WriteResult res;
  // Text held in memory is shared with the writer, not copied; otherwise the bytes go out from the
  // open file without being read into a string here.
  if (doc->Text) {
    res = w.WriteShared(doc->Text);
  } else {
    const auto size = static_cast<std::uint64_t>(doc->Meta.Size);
    // ReleaseFile hands the descriptor over to the shared OpenFile, so `doc` no longer holds it
    // after this line.
    res = w.WriteFileRange(std::make_shared<http::OpenFile>(doc->ReleaseFile()), 0, size);
  }
  if (res.err) cfg.Logger->Error("write markdown response", {{"error", *res.err}, {"slug", slug}});
}

void handler::saveDoc(http::ResponseWriter& w, http::Request& r) const {
  // First of all the steps, so a refused request neither counts against the save limit nor has its
  // body read.
  if (!mayWriteDocs(cfg, r)) {
    writeError(w, r, 403, "forbidden", "document editing requires an administrator");
    return;
  }
  if (!admit(*saveLimiter, "document saves", w, r)) return;
  std::string body;
  // The reader stops the body at MaxDocBytes. Passing that limit is told apart as 413; other read
  // failures are 400.
  if (auto read = http::ReadAll(*http::MaxBytesReader(r.body, cfg.MaxDocBytes), body); !read) {
    if (errors::Is(read.error(), http::ErrBodyTooLarge)) {
      writeError(w, r, 413, "payload_too_large",
                 "request body exceeds " + std::to_string(cfg.MaxDocBytes) + " bytes");
    } else {
      writeError(w, r, 400, "invalid_body", "expected JSON with content and title: " + read.error().message());
    }
    return;
  }
  auto input = decodeDocInput(body);
  if (!input) {
    writeError(w, r, 400, "invalid_body",
               "expected JSON with content and title: " + input.error().message());
    return;
  }
  const std::string slug = r.PathValue("slug");
  // The conditions go along as a function and are not tested here, so the store applies them to
  // the text it holds at the time of the save.
  auto saved = engine->SaveDoc(slug, *input, conditionsOf(r), authorOf(r));
  if (!saved) {
    writeSaveError(*this, w, r, saved.error(), slug, "save_doc");
    return;
  }
  // Told only after a successful save, and with the stored slug, which can differ from the path's
  // spelling. Search may be null.
  if (cfg.Search) cfg.Search->Changed(saved->Meta.Slug);
  std::vector<log::Attr> attrs{{"slug", saved->Meta.Slug}, {"size", saved->Meta.Size}};
  addUser(attrs, r);
  cfg.Logger->Info("document saved", attrs);
  writeSavedDoc(w, *saved);
}

void handler::deleteDoc(http::ResponseWriter& w, http::Request& r) const {
  if (!mayWriteDocs(cfg, r)) {
    writeError(w, r, 403, "forbidden", "document editing requires an administrator");
    return;
  }
  const std::string slug = r.PathValue("slug");
  auto size = engine->DeleteDoc(slug, authorOf(r));
  if (!size) {
    writeStoreError(w, r, size.error(), "delete_doc");
    return;
  }
  // DeleteDoc returns just the size, so the stored form of the slug is worked out here, for the
  // index and for the log.
  if (cfg.Search) cfg.Search->Changed(storage::Slugify(slug));
  std::vector<log::Attr> attrs{{"slug", storage::Slugify(slug)}, {"size", *size}};
  addUser(attrs, r);
  cfg.Logger->Info("document deleted", attrs);
  w.WriteHeader(204);
}

}  // namespace pellor::router
