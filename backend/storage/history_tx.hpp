// One change to the history, as the engine's writes make it: under the repository's lock, a
// chain of commits on top of the branch, published in one step. Not part of the store's
// interface.
//
//   auto tx = history->Begin();                          // the repository's lock
//   tx->SyncDisk(slug, current);                         // "external" when the disk differs
//   tx->Add("save", slug, &text, author, summary);       // the commit objects
//   ... write the file's new version to a temporary file ...
//   tx->Publish();                                       // the branch moves
//   ... rename it into place; if that fails: tx->Revert() ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "storage/cache.hpp"
#include "storage/docs.hpp"

struct git_repository;

namespace pellor::storage::internal {

struct HistoryState;
struct HistoryTree;

class HistoryTx {
 public:
  ~HistoryTx();  // releases the lock; commits not published stay behind as unused objects
  HistoryTx(const HistoryTx&) = delete;
  HistoryTx& operator=(const HistoryTx&) = delete;

  // Adds an "external" commit when `disk` (the document on disk now; nullptr: none) is not
  // what the history holds for the slug.
  errors::Result<void> SyncDisk(std::string_view slug, const std::string* disk);
  // Adds a commit of `kind` for the slug: its text afterwards (nullptr: the document is
  // removed), and for a removal the comments file to keep with it (nullptr: none). A text
  // for a slug that had comments kept drops them from the tree.
  errors::Result<void> Add(std::string_view kind, std::string_view slug, const std::string* text,
                           const Author& author, std::string_view summary,
                           const std::string* comments = nullptr);
  // The comments file kept with the slug's removal in the tree built so far, if any.
  std::optional<std::string> KeptComments(std::string_view slug);
  // Moves the branch from where Begin found it to the last commit added (nothing to do when
  // none was added). Fails when the branch cannot be written.
  errors::Result<void> Publish();
  // Puts the branch back where Begin found it, after Publish.
  errors::Result<void> Revert();
  // The file of the slug's document that the published commits describe, so that the next
  // notice of that very file reads nothing.
  void Written(std::string_view slug, const FileStamp& stamp);

 private:
  friend class storage::History;
  HistoryTx(HistoryState& s, git_repository* repo, int lockFd);
  errors::Result<void> commit(std::string_view kind, std::string_view slug, const Author& author,
                              std::string_view summary);
  HistoryState& s_;
  git_repository* repo_;
  int lockFd_;
  std::shared_ptr<HistoryTree> tree_;  // the tip as the commits added so far leave it
  std::string base_;                   // the branch's commit when Begin ran; empty: no branch yet
  std::string head_;                   // the last commit added; empty: none
  std::size_t objects_ = 0;            // objects written
  bool published_ = false;
  std::vector<std::pair<std::string, FileStamp>> written_;
};

}  // namespace pellor::storage::internal
