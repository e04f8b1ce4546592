// What the writes of documents share: the saves, the restores and the deletes.
#pragma once

#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "router/router.hpp"
#include "storage/docs.hpp"

namespace pellor::router {

// The conditions of a save (If-Match, If-None-Match) as a check on the stored text, or an
// empty check without them. If-Match needs a document whose tag is one of the list (any
// document for "*"); If-None-Match refuses a document whose tag is in the list (any for "*").
storage::DocCheck conditionsOf(const http::Request& r);
// Who makes the change, for the history: the signed-in user (the display name, else the
// e-mail address, else the id; the address, else the id), or nobody (anonymous).
storage::Author authorOf(const http::Request& r);
// The signed-in user's id for the log, when there is one.
void addUser(std::vector<log::Attr>& attrs, const http::Request& r);
// The answer to a save or restore that failed: 412 "conflict" for a condition that does not
// hold, else the store's error (`op` names it for the metrics).
void writeSaveError(const handler& h, http::ResponseWriter& w, const http::Request& r,
                    const errors::Error& err, std::string_view slug, std::string_view op);
// 201 (a new document) or 200 with the saved document's JSON form and its ETag.
void writeSavedDoc(http::ResponseWriter& w, const storage::SavedDoc& saved);

}  // namespace pellor::router
