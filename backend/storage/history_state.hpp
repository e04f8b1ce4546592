// What a History holds, shared by history.cpp (commits, reads, notices) and history_pack.cpp
// (packing, the repair after a crash); not part of the store's interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <git2.h>

#include "platform/errors/error.hpp"
#include "storage/cache.hpp"
#include "storage/history.hpp"
#include "storage/internal.hpp"

namespace pellor::storage {
class Engine;
}

namespace pellor::storage::internal {

// The branch every commit goes on.
inline constexpr const char* kBranchRef = "refs/heads/main";
// Bytes of the repository's lock file: the repository (every commit, the branch's repair) and
// the packing (one process packs at a time; the others skip).
inline constexpr off_t kRepoLockByte = 0;
inline constexpr off_t kPackLockByte = 1;
// Files of pellor's own in the repository's directory, which git leaves alone.
inline constexpr std::string_view kLockName = "pellor-lock";
// The newest commit whose objects are all in flushed packs (written by the packing).
inline constexpr std::string_view kDurableName = "pellor-durable";
// A counter that is odd while the packing removes files, so that a backup that copied the
// directory can tell it copied a consistent state (ops/scripts/backup.sh).
inline constexpr std::string_view kPackingName = "pellor-packing";
// Where a new pack is written before it is moved into objects/pack.
inline constexpr std::string_view kPackStaging = "pellor-tmp";

// Owners of libgit2 objects.
template <typename T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using GitPtr = std::unique_ptr<T, GitFree<T, Free>>;
using CommitPtr = GitPtr<git_commit, git_commit_free>;
using TreePtr = GitPtr<git_tree, git_tree_free>;
using TreeEntryPtr = GitPtr<git_tree_entry, git_tree_entry_free>;
using BlobPtr = GitPtr<git_blob, git_blob_free>;
using OdbPtr = GitPtr<git_odb, git_odb_free>;
using OdbObjectPtr = GitPtr<git_odb_object, git_odb_object_free>;
using RefPtr = GitPtr<git_reference, git_reference_free>;
using SignaturePtr = GitPtr<git_signature, git_signature_free>;
using PatchPtr = GitPtr<git_patch, git_patch_free>;
using PackBuilderPtr = GitPtr<git_packbuilder, git_packbuilder_free>;
using RevwalkPtr = GitPtr<git_revwalk, git_revwalk_free>;

// "storage: history: <what>: <libgit2's last error>".
errors::Error gitError(std::string_view what);
std::string hexOf(const git_oid& id);
bool sameOid(const git_oid& a, const git_oid& b);

enum class Kind : std::uint8_t { kCreate, kSave, kDelete, kRestore, kExternal, kImport };
std::string_view kindName(Kind k);

// One revision of one document in the index of the branch.
struct Entry {
  git_oid id{};
  git_oid parent{};
  bool has_parent = false;
  std::int64_t time = 0;  // seconds since the epoch
  Kind kind = Kind::kExternal;
  bool removed = false;
  std::uint32_t author = 0;  // into HistoryState::authors
  std::string summary;
  // Filled on first use: the size of the text, and for a removal the title of what it removed.
  std::int64_t size = -1;
  std::string title;
};

// The documents of the branch's newest commit, as the notices compare them with the disk.
struct TipView {
  git_oid tip{};
  bool empty = true;                              // no branch yet
  std::unordered_map<std::string, git_oid> docs;  // slug -> blob
};

// The tree of a commit as the next commit changes it: the entries of the root, of docs/ and of
// comments/, by name. Entries other than those two trees are kept as they are.
struct TreeEntry {
  std::string mode;  // as git writes it: "100644", "40000", ...
  git_oid id{};
};
using Entries = std::map<std::string, TreeEntry>;
struct HistoryTree {
  Entries root;  // without "docs" and "comments"
  Entries docs;
  Entries comments;
};

// Git's loose objects, written directly: a zlib stream (at level 1, as git writes them) of
// "<type> <size>\0" and the content, under a temporary name and renamed to objects/xx/yyyy.
// An object that is there already is left as it is. libgit2's own writer looks for the
// object among every pack and reads it back after writing, which costs a save more than the
// write itself. Not flushed to disk (see history_pack.cpp).
errors::Result<git_oid> writeObject(const std::string& dir, git_object_t type,
                                    std::string_view content);
// The tree object of `entries` (sorted as git sorts them: a tree's name as if it ended in "/").
std::string treeContent(const Entries& entries);

// A repository handle from the pool, given back on destruction.
class RepoHandle;

struct HistoryState {
  HistoryState(Engine& e, std::string d);
  ~HistoryState();

  Engine& eng;
  const std::string dir;  // <root>/history.git
  LockFile lock;

  // Repository handles: a git_repository is used by one thread at a time.
  std::mutex poolMu;
  std::vector<git_repository*> idle;
  errors::Result<git_repository*> takeRepo();
  void giveRepo(git_repository* r);

  // The index of the branch: each slug's revisions, oldest first.
  std::mutex indexMu;
  bool indexed = false;
  git_oid indexedTip{};
  std::unordered_map<std::string, std::vector<Entry>> bySlug;
  std::vector<std::string> authors;
  std::unordered_map<std::string, std::uint32_t> authorIndex;
  std::size_t commits = 0;

  // The tip as the notices last saw it.
  std::mutex viewMu;
  std::shared_ptr<const TipView> view;

  // The tree of the commit this process published last, for the next commit.
  std::mutex treeMu;
  git_oid treeOf{};
  std::shared_ptr<const HistoryTree> tree;
  void keepTree(const git_oid& commit, std::shared_ptr<const HistoryTree> t) {
    std::lock_guard lock(treeMu);
    treeOf = commit;
    tree = std::move(t);
  }
  // The tree kept for `commit`, or null.
  std::shared_ptr<const HistoryTree> keptTree(const git_oid& commit) {
    std::lock_guard lock(treeMu);
    return tree && git_oid_cmp(&treeOf, &commit) == 0 ? tree : nullptr;
  }

  // Notices waiting for the background thread, and the file version each slug was last found
  // recorded at.
  std::mutex noticeMu;
  std::condition_variable noticeCv;
  std::condition_variable settledCv;
  std::set<std::string, std::less<>> pending;
  bool working = false;
  std::unordered_map<std::string, FileStamp> checked;

  // Packing: the objects written since the last packing and when the last commit went out.
  std::mutex packMu;
  std::condition_variable packCv;
  std::size_t loose = 0;
  bool dirty = false;  // commits since the last packing
  std::chrono::steady_clock::time_point lastCommit{};

  bool stop = false;  // guarded by noticeMu and packMu both
  std::thread worker, packer, warm;
  std::once_flag warmOnce;
};

class RepoHandle {
 public:
  RepoHandle(HistoryState& s, git_repository* r) : s_(&s), r_(r) {}
  RepoHandle(RepoHandle&& o) noexcept : s_(o.s_), r_(std::exchange(o.r_, nullptr)) {}
  RepoHandle& operator=(RepoHandle&&) = delete;
  ~RepoHandle() {
    if (r_ != nullptr) s_->giveRepo(r_);
  }
  git_repository* get() const { return r_; }

 private:
  HistoryState* s_;
  git_repository* r_;
};
errors::Result<RepoHandle> repoOf(HistoryState& s);

// The commit the branch points at; nullopt when there is no branch yet.
errors::Result<std::optional<git_oid>> readBranch(git_repository* repo);
// Points the branch at `to` (nullptr: removes it) as git does: a lock file beside it, renamed
// over it; a lock file a killed process left is cleared. REQUIRES: the repository's lock.
errors::Result<void> moveBranch(HistoryState& s, const git_oid* to);

// history_pack.cpp: the packing thread's body, one packing, and the check at open.
void packLoop(HistoryState& s);
// `wait`: for another process's packing to end, rather than leave the work to it.
errors::Result<PackStats> packNow(HistoryState& s, bool wait);
// Under the repository's lock: removes loose objects a crash of the machine left damaged and
// puts the branch back to the newest commit whose objects are all there.
errors::Result<void> repairAfterCrash(HistoryState& s, git_repository* repo);
// The packing thread wakes for this many objects written since the last packing, or this
// long after the last commit.
inline constexpr std::size_t kPackAfterObjects = 256;
inline constexpr std::chrono::milliseconds kPackAfterIdle{2000};

}  // namespace pellor::storage::internal
