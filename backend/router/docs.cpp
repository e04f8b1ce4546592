// Document endpoints: the list (optionally searched or with comment counts) and one
// document as Markdown or JSON.
#include <string>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "router/answer.hpp"
#include "router/router.hpp"
#include "storage/engine.hpp"

namespace pellor::router {

bool wantsJSON(const http::Request& r) {
  if (text::ToLower(text::TrimSpace(r.QueryValue("format"))) == "json") return true;
  // A plain substring test on the raw header: no media-range or quality parsing.
  const std::string accept = r.header.Get("Accept");
  return accept.find("application/json") != std::string::npos &&
         accept.find("text/markdown") == std::string::npos;
}

void handler::listDocs(http::ResponseWriter& w, http::Request& r) const {
  const std::string query(text::TrimSpace(r.QueryValue("q")));
  const std::string counts = r.QueryValue("counts");
  // With counts the query is echoed but not applied: the client filters that list itself.
  auto docs = (counts == "1" || counts == "true") ? engine->ListDocsDetailed() : engine->Search(query);
  if (!docs) {
    writeStoreError(w, r, docs.error());
    return;
  }
  auto list = toJSONArray(*docs);
  if (!list) {
    writeBuilt(w, 200, errors::Fail(list.error()));
    return;
  }
  json::Object out;
  out["count"] = static_cast<std::int64_t>(docs->size());
  out["data_root"] = engine->Root();
  out["docs"] = std::move(*list);
  out["query"] = query;
  writeJSON(w, 200, out);
}

void handler::getDoc(http::ResponseWriter& w, http::Request& r) const {
  const std::string slug = r.PathValue("slug");
  auto content = engine->ReadDoc(slug);
  if (!content) {
    writeStoreError(w, r, content.error());
    return;
  }

  if (wantsJSON(r)) {
    auto meta = engine->Stat(slug);
    if (!meta) {
      writeStoreError(w, r, meta.error());
      return;
    }
    auto modified = json::InstantValue(meta->Modified);
    if (!modified) {
      writeBuilt(w, 200, errors::Fail(modified.error()));
      return;
    }
    json::Object out;
    out["comments"] = meta->Comments;
    out["content"] = *content;
    out["modified"] = std::move(*modified);
    out["size"] = meta->Size;
    out["slug"] = meta->Slug;
    out["title"] = meta->Title;
    writeJSON(w, 200, out);
    return;
  }

  w.Header().Set("Content-Type", "text/markdown; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (auto res = w.Write(*content); res.err) {
    cfg.Logger->Error("write markdown response", {{"error", *res.err}, {"slug", slug}});
  }
}

}  // namespace pellor::router
