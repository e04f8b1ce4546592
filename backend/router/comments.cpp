// Comment and statistics endpoints: list, create and delete the comments of one document,
// per-document statistics and the totals over all documents.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/timefmt/instant.hpp"
#include "platform/text/text.hpp"
#include "router/answer.hpp"
#include "router/internal.hpp"
#include "router/metrics.hpp"
#include "router/router.hpp"
#include "storage/engine.hpp"
#include "storage/roles.hpp"
#include "storage/slug.hpp"

namespace pellor::router {

namespace {
constexpr std::string_view kInputName = "CommentInput";
}  // namespace

errors::Result<storage::CommentInput> decodeCommentInput(std::string_view visible, bool over) {
  auto parsed = json::DecodeOne(visible);
  if (!parsed) {
    const errors::Error& err = parsed.error();
    if (over && (errors::Is(err, json::ErrEOF) || errors::Is(err, json::ErrUnexpectedEOF))) {
      return errors::Fail(http::ErrBodyTooLarge);
    }
    return errors::Fail(parsed.error());
  }

  storage::CommentInput in;
  if (parsed->is_null()) return in;  // null leaves every field empty
  if (!parsed->is_object()) {
    return errors::Fail(errors::Error("json: cannot unmarshal " + std::string(json::KindName(*parsed)) +
                                      " into value of type " + std::string(kInputName)));
  }
  const json::Object& obj = parsed->get_object();
  for (auto [field, out] : {std::pair<std::string_view, std::string*>{"author", &in.Author},
                            {"role", &in.Role},
                            {"content", &in.Content}}) {
    if (auto st = json::ReadString(obj, field, *out, kInputName); !st) return errors::Fail(st.error());
  }
  if (auto st = json::ReadInstant(obj, "timestamp", in.Timestamp, kInputName); !st) {
    return errors::Fail(st.error());
  }
  for (auto [field, out] : {std::pair<std::string_view, std::string*>{"tenant_id", &in.TenantID},
                            {"tenant_slug", &in.TenantSlug},
                            {"user_id", &in.UserID}}) {
    if (auto st = json::ReadString(obj, field, *out, kInputName); !st) return errors::Fail(st.error());
  }
  return in;
}

// A user without a tenant sees only comments without one; every request while sign-in is off
// sees all of them. The store applies the scope under the slug's lock.
storage::CommentScope commentScopeOf(const http::Request& r) {
  if (auto user = auth::UserFromContext(r.context); user && !user->IsAdmin()) return {user->TenantID};
  return {};
}

errors::Result<std::string> audienceParam(const http::Request& r) {
  const std::string raw = r.QueryValue("audience");
  if (text::TrimSpace(raw).empty()) return std::string();
  auto role = storage::ParseRole(raw);
  if (!role) {
    return errors::Fail(errors::Error("invalid audience " + text::Quote(raw) + " (want user, operator or developer)"));
  }
  return std::string(*role);
}

void handler::listComments(http::ResponseWriter& w, http::Request& r) const {
  const std::string slug = r.PathValue("slug");
  auto comments = engine->ListComments(slug, commentScopeOf(r));
  if (!comments) {
    writeStoreError(w, r, comments.error(), "list_comments");
    return;
  }
  auto list = toJSONArray(*comments);
  if (!list) {
    writeBuilt(w, 200, errors::Fail(list.error()));
    return;
  }
  json::Object out;
  out["comments"] = std::move(*list);
  out["count"] = static_cast<std::int64_t>(comments->size());
  out["slug"] = storage::Slugify(slug);
  writeJSON(w, 200, out);
}

namespace {

// An instant whose year leaves 0..9999 once in UTC, as the store keeps it, has no RFC 3339
// form to be written back in.
errors::Result<void> checkWritable(const timefmt::Instant& t) {
  if (t.IsZero() || timefmt::FormatRFC3339Nano(t.UTC())) return {};
  return errors::Fail(errors::Error("timestamp " + timefmt::FormatRFC3339Nano(t).value_or("?") +
                                    " lies outside the years 0000 to 9999 in UTC"));
}

// The body as far as the limit allows (one byte more shows that it goes on), then decoded.
errors::Result<storage::CommentInput> readCommentInput(http::Request& r, std::int64_t limit) {
  std::string body;
  auto read = http::ReadAll(*http::MaxBytesReader(r.body, limit), body);
  if (!read && !errors::Is(read.error(), http::ErrBodyTooLarge)) return errors::Fail(read.error());
  auto in = decodeCommentInput(body, /*over=*/!read);
  if (!in) return in;
  if (auto st = checkWritable(in->Timestamp); !st) return errors::Fail(st.error());
  return in;
}

}  // namespace

void handler::createComment(http::ResponseWriter& w, http::Request& r) const {
  if (!admit(*commentLimiter, "comments", w, r)) return;
  const std::string slug = r.PathValue("slug");
  auto input = readCommentInput(r, cfg.MaxCommentByte);
  if (!input) {
    writeError(w, r, 400, "invalid_body",
               "expected JSON with author, role and content: " + input.error().message());
    return;
  }
  // The signed-in user decides who wrote the comment and for which tenant; the client's
  // values for these fields are replaced, even by empty ones.
  if (auto user = auth::UserFromContext(r.context)) {
    input->TenantID = user->TenantID;
    input->TenantSlug = user->TenantSlug;
    input->UserID = user->ID;
    if (input->Author.empty()) input->Author = user->DisplayName;
  }
  auto comment = engine->AppendComment(slug, *input);
  if (!comment) {
    writeStoreError(w, r, comment.error(), "append_comment");
    return;
  }
  if (cfg.Metrics) cfg.Metrics->CommentCreated();
  auto stored = storage::ToJSON(*comment);
  if (!stored) {
    writeBuilt(w, 201, errors::Fail(stored.error()));
    return;
  }
  json::Object out;
  out["badge"] = comment->Badge;
  out["comment"] = std::move(*stored);
  writeJSON(w, 201, out);
}

void handler::deleteComment(http::ResponseWriter& w, http::Request& r) const {
  const std::string slug = r.PathValue("slug");
  const std::string id = r.PathValue("id");
  // A comment outside the user's scope is answered like a missing one, so its existence is
  // not disclosed.
  auto removed = engine->DeleteComment(slug, id, commentScopeOf(r));
  if (!removed) {
    writeStoreError(w, r, removed.error(), "delete_comment");
    return;
  }
  if (!*removed) {
    writeError(w, r, 404, "not_found", "comment not found");
    return;
  }
  if (cfg.Metrics) cfg.Metrics->CommentDeleted();
  w.WriteHeader(204);
}

void handler::docStats(http::ResponseWriter& w, http::Request& r) const {
  // With "audience", the figures of that audience's comments alone.
  auto audience = audienceParam(r);
  if (!audience) {
    writeError(w, r, 400, "invalid_audience", audience.error().message());
    return;
  }
  const std::string slug = r.PathValue("slug");
  auto stats = [&]() -> errors::Result<storage::CommentStats> {
    if (audience->empty()) return engine->Stats(slug);
    auto list = engine->ListComments(slug);
    if (!list) return errors::Fail(list.error());
    std::erase_if(*list, [&](const storage::Comment& c) { return c.Role != *audience; });
    return storage::ComputeStats(*list);
  }();
  if (!stats) {
    writeStoreError(w, r, stats.error(), "stats");
    return;
  }
  writeBuilt(w, 200, storage::ToJSON(*stats));
}

void handler::globalStats(http::ResponseWriter& w, http::Request& r) const {
  auto docs = engine->ListDocs();
  if (!docs) {
    writeStoreError(w, r, docs.error(), "list_docs");
    return;
  }
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> byRole;
  for (const auto& doc : *docs) {
    auto stats = engine->Stats(doc.Slug);
    if (!stats) continue;  // an unreadable comments file adds nothing
    total += stats->Total;
    for (const auto& [role, n] : stats->ByRole) byRole[role] += n;
  }
  json::Object roles;
  for (const auto& [role, n] : byRole) roles[role] = n;
  json::Object out;
  out["by_role"] = std::move(roles);
  out["comments"] = total;
  out["docs"] = static_cast<std::int64_t>(docs->size());
  writeJSON(w, 200, out);
}

}  // namespace pellor::router
