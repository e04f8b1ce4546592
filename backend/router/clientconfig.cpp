// GET /api/config: what the web client needs to know before it draws its pages: whether
// sign-in is configured (only then is there a profile to ask for), whether documents may be
// changed from the browser and by the requester, the limits the server holds comments and
// documents to, and the build's version.
#include "auth/auth.hpp"
#include "platform/json/json.hpp"
#include "router/router.hpp"

namespace pellor::router {

void handler::config(http::ResponseWriter& w, http::Request& r) const {
  json::Object limits;
  limits["author_chars"] = 120;
  limits["comment_body_bytes"] = cfg.MaxCommentByte;
  limits["comment_bytes"] = 8192;
  limits["doc_bytes"] = cfg.MaxDocBytes;
  json::Object body;
  body["doc_editing"] = cfg.DocEditing;
  body["limits"] = std::move(limits);
  body["may_edit_docs"] = cfg.DocEditing && mayWriteDocs(cfg, r);
  body["sign_in"] = cfg.BrowserAuth != nullptr;
  body["version"] = cfg.Version;
  writeJSON(w, 200, body);
}

}  // namespace pellor::router
