// The flat-file store: documents (read-only) and per-document comments files under one
// data root.
//
//   auto eng = storage::New("/srv/pellor/data");
//   if (!eng) return errors::Prefix("initialise storage", eng.error());
//   auto docs = (*eng)->ListDocsDetailed();
//
// One Engine serves the whole process and is safe for concurrent use. It keeps nothing in
// memory but its paths and its table of per-slug locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/errors/error.hpp"
#include "platform/timefmt/instant.hpp"
#include "storage/roles.hpp"

namespace pellor::storage {

struct DocMeta {
  std::string Slug;
  std::string Title;
  std::int64_t Size = 0;
  std::int64_t Comments = 0;
  timefmt::Instant Modified;  // UTC
};

struct CommentInput {
  std::string Author;
  std::string Role;
  std::string Content;
  timefmt::Instant Timestamp;  // zero: now
  std::string TenantID;
  std::string TenantSlug;
  std::string UserID;
};

struct Comment {
  std::string ID;
  std::string Author;
  storage::Role Role;
  std::string Badge;
  std::string Content;
  timefmt::Instant Timestamp;
  std::string TenantID;
  std::string TenantSlug;
  std::string UserID;
};

struct CommentStats {
  std::int64_t Total = 0;
  std::map<std::string, std::int64_t> ByRole;
  std::optional<timefmt::Instant> LatestAt;
  std::optional<timefmt::Instant> OldestAt;
  std::string MostActive;
};

class Engine {
 public:
  const std::string& Root() const { return root_; }
  const std::string& DocsDir() const { return docsDir_; }
  const std::string& CommentsDir() const { return commentsDir_; }

  // Replaceable clock for new comment time stamps; set before the engine is shared.
  std::function<timefmt::Instant()> Now;

  // Documents.
  errors::Result<std::string> ReadDoc(std::string_view slug) const;
  errors::Result<DocMeta> Stat(std::string_view slug);
  errors::Result<std::vector<DocMeta>> ListDocs();
  errors::Result<std::vector<DocMeta>> ListDocsDetailed();
  errors::Result<std::vector<DocMeta>> Search(std::string_view query);

  // Comments.
  errors::Result<Comment> AppendComment(std::string_view slug, const CommentInput& in);
  errors::Result<std::vector<Comment>> ListComments(std::string_view slug);
  errors::Result<bool> DeleteComment(std::string_view slug, std::string_view id);
  errors::Result<CommentStats> Stats(std::string_view slug);

  // (Further members: see the implementation; the fields below follow the on-disk layout.)
  Engine(std::string root, std::string docsDir, std::string commentsDir);

 private:
  friend errors::Result<std::shared_ptr<Engine>> New(std::string_view root);
  std::string root_;
  std::string docsDir_;
  std::string commentsDir_;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
};

// The data root to use when none is configured (PELLOR_DATA_DIR or discovery).
std::string ResolveRoot();
errors::Result<std::shared_ptr<Engine>> New(std::string_view root);
// The process-wide store at ResolveRoot(), computed once (a failure is kept as well).
errors::Result<std::shared_ptr<Engine>> Default();

// JSON forms, member order as stored and served (the comments file and the API share the
// Comment form). Fail only for instants whose year lies outside 0..9999.
errors::Result<boost::json::value> ToJSON(const DocMeta& d);
errors::Result<boost::json::value> ToJSON(const Comment& c);
errors::Result<boost::json::value> ToJSON(const CommentStats& s);

}  // namespace pellor::storage
