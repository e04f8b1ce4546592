// The history of the documents: commits (HistoryTx), the index of the branch that answers the
// reads, and the notices of documents changed on disk by other means. Packing and the repair
// after a crash are in history_pack.cpp.
#include "storage/history.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "storage/engine.hpp"
#include "storage/errors.hpp"
#include "storage/files.hpp"
#include "storage/history_state.hpp"
#include "storage/history_tx.hpp"
#include "storage/slug.hpp"

namespace pellor::storage {

// Returned by parseID for an id that is not 40 hexadecimal digits. A well-formed id that is not
// among the document's revisions gives ErrNotFound instead, through noRevision.
const errors::Error ErrInvalidRevision = errors::Error::Sentinel("storage: invalid revision");

namespace internal {

namespace {

constexpr mode_t kDirPerm = 0755;
// Stands as both name and address of the committer in writeCommit; the person who made the change
// goes into the author line.
constexpr const char* kCommitter = "pellor";
// The author name when none is given, and also the one indexCommit shows for a commit whose author
// cannot be read.
constexpr std::string_view kAnonymous = "anonymous";

// libgit2 must be initialised before any other call to it, so History::Open runs this first. The
// once flag makes it happen a single time per process, however many histories are opened.
void initGit() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // Objects read are kept per process up to this much, for all handles together.
    git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, static_cast<ssize_t>(32) << 20);
  });
}

// Paths inside a git tree use "/" and no leading slash: the slug "intro" gives "docs/intro.md".
std::string docPathIn(std::string_view slug) { return "docs/" + std::string(slug) + ".md"; }

// What a signature may hold: no angle brackets or control characters, no blanks around.
std::string signatureText(std::string_view s) {
  // These characters would break the commit object writeCommit builds by hand: a newline would end
  // the author line early, and an angle bracket would be taken for the start or end of the
  // address. "Ann\t<a@b>" becomes "Ann a@b".
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '<' || c == '>') continue;
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  return std::string(text::TrimSpace(out));
}

// Reads back the first word of a commit's subject. The words are stored in the repository for good
// and must match those of kindName: a kind added there and not here would be indexed by comparing
// trees, as if the commit were foreign.
std::optional<Kind> parseKind(std::string_view w) {
  static constexpr std::pair<std::string_view, Kind> kKinds[] = {
      {"create", Kind::kCreate},   {"save", Kind::kSave},         {"delete", Kind::kDelete},
      {"restore", Kind::kRestore}, {"external", Kind::kExternal}, {"import", Kind::kImport},
  };
  for (const auto& [name, k] : kKinds) {
    if (name == w) return k;
  }
  return std::nullopt;
}

// The entry at `path` of the tree `root` (an object of `repo`): its object, or nullopt.
std::optional<git_oid> entryAt(git_tree* root, const std::string& path) {
  git_tree_entry* e = nullptr;
  if (root == nullptr || git_tree_entry_bypath(&e, root, path.c_str()) != 0) return std::nullopt;
  // An entry found by path is a copy the caller has to free, unlike one found by index, which
  // belongs to its tree. The id is therefore copied out before `owned` goes.
  TreeEntryPtr owned(e);
  return *git_tree_entry_id(e);
}

errors::Result<TreePtr> treeOf(git_repository* repo, const git_oid& commit) {
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo, &commit) != 0)
    return errors::Fail(gitError("read commit " + hexOf(commit)));
  // The commit is freed on return; the tree is an object of its own and stays valid without it.
  CommitPtr owned(c);
  git_tree* t = nullptr;
  if (git_commit_tree(&t, c) != 0) return errors::Fail(gitError("read tree of " + hexOf(commit)));
  return TreePtr(t);
}

// The document of `slug` in the tree of `commit`.
errors::Result<std::optional<git_oid>> docAt(git_repository* repo, const git_oid& commit,
                                             std::string_view slug) {
  auto tree = treeOf(repo, commit);
  if (!tree) return errors::Fail(tree.error());
  return entryAt(tree->get(), docPathIn(slug));
}

errors::Result<std::string> blobText(git_repository* repo, const git_oid& blob) {
  git_blob* b = nullptr;
  if (git_blob_lookup(&b, repo, &blob) != 0)
    return errors::Fail(gitError("read blob " + hexOf(blob)));
  BlobPtr owned(b);
  // The raw content belongs to the blob, which is freed on return, so it is copied. The size is
  // passed along because a document may contain NUL bytes.
  return std::string(static_cast<const char*>(git_blob_rawcontent(b)),
                     static_cast<std::size_t>(git_blob_rawsize(b)));
}

// The entries of a tree object of the repository.
errors::Result<Entries> entriesOf(git_repository* repo, const git_oid& tree) {
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, repo, &tree) != 0)
    return errors::Fail(gitError("read tree " + hexOf(tree)));
  TreePtr owned(t);
  Entries out;
  for (std::size_t i = 0, n = git_tree_entrycount(t); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(t, i);
    // The raw mode is kept as octal text just as the tree stores it, 0100644 as "100644" and a
    // directory as "40000", so that treeContent writes untouched entries back unchanged.
    out.emplace(
        git_tree_entry_name(e),
        TreeEntry{fmt::format("{:o}", static_cast<unsigned>(git_tree_entry_filemode_raw(e))),
                  *git_tree_entry_id(e)});
  }
  return out;
}

// The tree of `commit`, split into the root's own entries, docs/ and comments/.
errors::Result<std::shared_ptr<HistoryTree>> loadTree(git_repository* repo, const git_oid& commit) {
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo, &commit) != 0)
    return errors::Fail(gitError("read commit " + hexOf(commit)));
  CommitPtr owned(c);
  auto root = entriesOf(repo, *git_commit_tree_id(c));
  if (!root) return errors::Fail(root.error());
  auto tree = std::make_shared<HistoryTree>();
  for (auto& [name, entry] : *root) {
    // Only real directories are split off. A plain file that happens to be called "docs" or
    // "comments" stays with the root's entries, as does everything else, so the next commit
    // carries it over.
    Entries* sub = name == "docs" ? &tree->docs : name == "comments" ? &tree->comments : nullptr;
    if (sub != nullptr && entry.mode == "40000") {
      auto entries = entriesOf(repo, entry.id);
      if (!entries) return errors::Fail(entries.error());
      *sub = std::move(*entries);
    } else {
      tree->root.emplace(name, std::move(entry));
    }
  }
  return tree;
}

// Git writes modes in a tree without a leading zero, hence five digits here. loadTree and
// treeContent compare modes as text, so the spelling matters.
constexpr std::string_view kTreeMode = "40000";
constexpr std::string_view kBlobMode = "100644";

// Writes the trees of `tree` and a commit of them on `parent` (nullptr: the first).
errors::Result<git_oid> writeCommit(HistoryState& s, const HistoryTree& tree, const git_oid* parent,
                                    const Author& author, const std::string& message) {
  // Objects are written from the bottom up, the subtrees, then the root, then the commit, since
  // each holds the id of the one below. A failure on the way leaves objects nothing refers to, and
  // the branch is untouched because moving it is left to the caller.
  Entries root = tree.root;
  for (const auto& [name, sub] :
       {std::pair<const char*, const Entries*>{"docs", &tree.docs}, {"comments", &tree.comments}}) {
    if (sub->empty()) continue;  // git has no empty directories
    auto id = writeObject(s.dir, GIT_OBJECT_TREE, treeContent(*sub));
    if (!id) return errors::Fail(id.error());
    root[name] = TreeEntry{std::string(kTreeMode), *id};
  }
  auto rootID = writeObject(s.dir, GIT_OBJECT_TREE, treeContent(root));
  if (!rootID) return errors::Fail(rootID.error());
  const timefmt::Instant when = now(s.eng).UTC();
  std::string name = signatureText(author.Name);
  if (name.empty()) name = kAnonymous;
  // A signature needs an address; without one the name stands in ("anonymous <anonymous>").
  std::string email = signatureText(author.Email);
  if (email.empty()) email = name;
  // This is the byte format of a git commit: header lines, an empty line, the message. Times are
  // seconds in UTC, hence the fixed "+0000", and the first commit of the branch has no parent
  // line.
  std::string content = "tree " + hexOf(*rootID) + "\n";
  if (parent != nullptr) content += "parent " + hexOf(*parent) + "\n";
  content += fmt::format("author {} <{}> {} +0000\ncommitter {} <{}> {} +0000\n\n", name, email,
                         when.unix_sec, kCommitter, kCommitter, when.unix_sec);
  content += message;
  return writeObject(s.dir, GIT_OBJECT_COMMIT, content);
}

// indexCommit takes this apart again, so the two must agree. Kind "save", slug "intro" and summary
// "fix typo" give "save intro", an empty line, then "fix typo"; without a summary the subject line
// stands alone.
std::string messageOf(std::string_view kind, std::string_view slug, std::string_view summary) {
  std::string m = std::string(kind) + " " + std::string(slug) + "\n";
  if (!summary.empty()) m += "\n" + std::string(summary) + "\n";
  return m;
}

// The length is tested first, so shortened ids are refused. The cast to unsigned char is needed
// because isxdigit is undefined for negative values.
bool isHexID(std::string_view id) {
  if (id.size() != GIT_OID_HEXSZ) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Digits in upper case are accepted and lowered before they are read. The error quotes the id as
// the caller gave it.
errors::Result<git_oid> parseID(std::string_view id) {
  if (!isHexID(id)) {
    return errors::Fail(
        errors::Suffix(ErrInvalidRevision, text::Quote(id) + " is not 40 hexadecimal digits"));
  }
  git_oid oid;
  const std::string lower = text::ToLower(id);
  if (git_oid_fromstr(&oid, lower.c_str()) != 0) {
    return errors::Fail(
        errors::Suffix(ErrInvalidRevision, text::Quote(id) + " is not 40 hexadecimal digits"));
  }
  return oid;
}

// ---- the index ----

std::uint32_t internAuthor(HistoryState& s, std::string_view name) {
  // Entries hold the author's position in s.authors instead of the name. Positions must stay valid
  // while entries use them, so the list grows at the end and is kept even when refreshIndex starts
  // over. The caller holds indexMu.
  auto it = s.authorIndex.find(std::string(name));
  if (it != s.authorIndex.end()) return it->second;
  const auto ix = static_cast<std::uint32_t>(s.authors.size());
  s.authors.emplace_back(name);
  s.authorIndex.emplace(std::string(name), ix);
  return ix;
}

// The documents ("<slug>.md" in docs/) of a tree, by slug.
std::unordered_map<std::string, git_oid> docsOf(git_repository* repo, git_tree* root) {
  std::unordered_map<std::string, git_oid> out;
  auto docs = entryAt(root, "docs");
  if (!docs) return out;
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, repo, &*docs) != 0) return out;
  TreePtr owned(t);
  const std::size_t n = git_tree_entrycount(t);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(t, i);
    const std::string_view name = git_tree_entry_name(e);
    // Files under docs/ that are no documents are passed over: subdirectories, other endings, and
    // names that are not canonical slugs. "intro.md" is entered as "intro".
    if (git_tree_entry_type(e) != GIT_OBJECT_BLOB || !name.ends_with(".md")) continue;
    const std::string_view slug = name.substr(0, name.size() - 3);
    if (IsCanonicalSlug(slug)) out.emplace(std::string(slug), *git_tree_entry_id(e));
  }
  return out;
}

// Adds the revisions one commit made to the index.
errors::Result<void> indexCommit(HistoryState& s, git_repository* repo, git_commit* c) {
  // The message is split as messageOf built it: kind and slug on the first line, the rest trimmed
  // as the summary. A message in any other form yields no kind or no canonical slug and ends up in
  // the comparison of trees further down.
  const std::string_view message = git_commit_message(c) != nullptr ? git_commit_message(c) : "";
  const std::size_t eol = message.find('\n');
  const std::string_view subject = message.substr(0, eol);
  std::string_view body =
      eol == std::string_view::npos ? std::string_view() : message.substr(eol + 1);
  body = text::TrimSpace(body);
  const std::size_t space = subject.find(' ');
  const std::optional<Kind> kind = parseKind(subject.substr(0, space));
  const std::string_view slug = space == std::string_view::npos
                                    ? std::string_view()
                                    : text::TrimSpace(subject.substr(space + 1));

  // What all revisions of this commit have in common. Each entry added below starts as a copy of
  // it, and its size is left for revisionOf to find out.
  Entry base;
  base.id = *git_commit_id(c);
  base.has_parent = git_commit_parentcount(c) > 0;
  if (base.has_parent) base.parent = *git_commit_parent_id(c, 0);
  base.time = static_cast<std::int64_t>(git_commit_time(c));
  const git_signature* author = git_commit_author(c);
  base.author =
      internAuthor(s, author != nullptr && author->name != nullptr ? author->name : kAnonymous);
  ++s.commits;

  // The quick way: the subject already names the one document changed, so no tree has to be read,
  // except for "external".
  if (kind && *kind != Kind::kImport && IsCanonicalSlug(slug)) {
    Entry e = base;
    e.kind = *kind;
    e.summary = std::string(body);
    if (*kind == Kind::kDelete) {
      e.removed = true;
    } else if (*kind == Kind::kExternal) {
      // An "external" commit is written for a changed document and for a vanished one alike, and
      // the message does not tell which. Whether the document is in the commit's own tree does.
      auto doc = docAt(repo, e.id, slug);
      if (!doc) return errors::Fail(doc.error());
      e.removed = !doc->has_value();
    }
    s.bySlug[std::string(slug)].push_back(std::move(e));
    return {};
  }
  // An import records every document of its tree; a commit pellor did not write, every
  // document its tree changed.
  auto tree = treeOf(repo, base.id);
  if (!tree) return errors::Fail(tree.error());
  const auto now = docsOf(repo, tree->get());
  std::unordered_map<std::string, git_oid> before;
  // For an import `before` stays empty, so each document of the tree counts as changed. The same
  // holds for a first commit, which has no parent to compare with.
  if (base.has_parent && !(kind && *kind == Kind::kImport)) {
    auto ptree = treeOf(repo, base.parent);
    if (!ptree) return errors::Fail(ptree.error());
    before = docsOf(repo, ptree->get());
  }
  std::vector<std::pair<std::string, bool>> changed;  // slug, removed
  for (const auto& [doc, blob] : now) {
    auto it = before.find(doc);
    // Equal content has an equal blob id, so changes are found without reading a text. With before
    // {a:1, b:2} and now {a:1, b:3, c:4} this yields b and c.
    if (it == before.end() || !sameOid(it->second, blob)) changed.emplace_back(doc, false);
  }
  for (const auto& [doc, blob] : before) {
    if (!now.contains(doc)) changed.emplace_back(doc, true);
  }
  std::sort(changed.begin(), changed.end());
  for (const auto& [doc, removed] : changed) {
    Entry e = base;
    e.kind = kind && *kind == Kind::kImport ? Kind::kImport : Kind::kExternal;
    e.removed = removed;
    s.bySlug[doc].push_back(std::move(e));
  }
  return {};
}

// Brings the index up to the branch. REQUIRES: s.indexMu held.
errors::Result<void> refreshIndex(HistoryState& s, git_repository* repo) {
  auto tip = readBranch(repo);
  if (!tip) return errors::Fail(tip.error());
  // No branch means no history: the index is emptied and marked valid. The zero tip tells the next
  // call that there is no earlier commit to stop at.
  if (!*tip) {
    s.bySlug.clear();
    s.commits = 0;
    s.indexed = true;
    s.indexedTip = git_oid{};
    return {};
  }
  if (s.indexed && sameOid(**tip, s.indexedTip)) return {};
  // Back along the first parents to the commit indexed last; the branch is one line.
  std::vector<CommitPtr> chain;
  git_oid at = **tip;
  bool reached = false;
  // After a failed run `indexed` is false, so the walk goes back to the first commit and the
  // entries added halfway are thrown away.
  const bool haveOld = s.indexed && !git_oid_is_zero(&s.indexedTip);
  for (;;) {
    // With A-B-C-D on the branch and B indexed last, the walk collects D and C and stops at B. If
    // the branch now ends at A, the walk reaches the first commit without meeting B, and
    // everything is indexed anew.
    if (haveOld && sameOid(at, s.indexedTip)) {
      reached = true;
      break;
    }
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo, &at) != 0)
      return errors::Fail(gitError("read commit " + hexOf(at)));
    // Nothing in the index has changed while the chain is collected, so a commit that cannot be
    // read leaves the old index whole.
    chain.emplace_back(c);
    if (git_commit_parentcount(c) == 0) break;
    at = *git_commit_parent_id(c, 0);
  }
  if (!reached) {
    // The first time, or the branch was put back behind what was indexed: from the start.
    s.bySlug.clear();
    s.commits = 0;
  }
  // Oldest first: the lists in bySlug are in commit order, and findEntry, List, Diff and Deleted
  // rely on the last entry being the newest.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (auto r = indexCommit(s, repo, it->get()); !r) {
      s.indexed = false;  // index it all again next time
      return r;
    }
  }
  // Set after the whole chain is in; setting it earlier would make the next call skip commits that
  // were not indexed.
  s.indexedTip = **tip;
  s.indexed = true;
  return {};
}

// The text a revision leaves (nullopt: the document is gone afterwards).
errors::Result<std::optional<git_oid>> afterOf(git_repository* repo, const Entry& e,
                                               std::string_view slug) {
  // Diff uses this one, so a deletion compares against nothing and shows all lines as removed.
  // Text and the size use shownOf.
  if (e.removed) return std::optional<git_oid>();
  return docAt(repo, e.id, slug);
}

// The text a revision shows: what it leaves, or for a removal what it removed.
errors::Result<std::optional<git_oid>> shownOf(git_repository* repo, const Entry& e,
                                               std::string_view slug) {
  if (!e.removed) return docAt(repo, e.id, slug);
  if (!e.has_parent) return std::optional<git_oid>();
  // The removing commit no longer holds the document, so its text comes from the parent. A removal
  // without a parent has none to show.
  return docAt(repo, e.parent, slug);
}

// Builds the public form of an entry. REQUIRES: s.indexMu held, since it writes the size into the
// entry and reads the list of authors.
errors::Result<Revision> revisionOf(HistoryState& s, git_repository* repo, Entry& e,
                                    std::string_view slug) {
  // A negative size means it has not been looked up. Doing that here, when a revision is shown,
  // spares refreshIndex a look at the blobs of the whole history.
  if (e.size < 0) {
    auto blob = shownOf(repo, e, slug);
    if (!blob) return errors::Fail(blob.error());
    e.size = 0;
    if (*blob) {
      git_odb* odb = nullptr;
      if (git_repository_odb(&odb, repo) != 0) return errors::Fail(gitError("open objects"));
      OdbPtr owned(odb);
      std::size_t len = 0;
      git_object_t type;
      // The header alone gives the length, so the text itself is not handed out just to be
      // measured.
      if (git_odb_read_header(&len, &type, odb, &**blob) != 0) {
        return errors::Fail(gitError("read blob " + hexOf(**blob)));
      }
      e.size = static_cast<std::int64_t>(len);
    }
  }
  Revision r;
  r.ID = hexOf(e.id);
  r.Time = timefmt::Instant::FromTimespec(e.time, 0);
  r.Author = s.authors[e.author];
  r.Kind = std::string(kindName(e.kind));
  r.Size = e.size;
  r.Summary = e.summary;
  r.Removed = e.removed;
  return r;
}

errors::Error noHistory(std::string_view slug) {
  return errors::Suffix(ErrNotFound, "history of doc " + text::Quote(slug));
}

errors::Error noRevision(std::string_view id, std::string_view slug) {
  return errors::Suffix(ErrNotFound,
                        "revision " + text::Quote(id) + " of doc " + text::Quote(slug));
}

// The position of `id` among the slug's entries.
errors::Result<std::size_t> findEntry(const std::vector<Entry>& list, const git_oid& id,
                                      std::string_view raw, std::string_view slug) {
  // Searched from the newest back, as the list is in commit order. An id that exists in the
  // repository but did not touch this document is not found, and the error quotes `raw`, the id as
  // the caller wrote it.
  for (std::size_t i = list.size(); i-- > 0;) {
    if (sameOid(list[i].id, id)) return i;
  }
  return errors::Fail(noRevision(raw, slug));
}

// ---- the tip as the notices see it ----

errors::Result<std::shared_ptr<const TipView>> currentView(HistoryState& s, git_repository* repo) {
  auto tip = readBranch(repo);
  if (!tip) return errors::Fail(tip.error());
  {
    std::lock_guard lock(s.viewMu);
    // The kept view serves while the tip is the same, or while there is still no branch. Comparing
    // the tip at each call is what notices commits of other processes.
    if (s.view && (*tip ? !s.view->empty && sameOid(s.view->tip, **tip) : s.view->empty))
      return s.view;
  }
  auto v = std::make_shared<TipView>();
  if (*tip) {
    v->tip = **tip;
    v->empty = false;
    if (auto kept = s.keptTree(**tip)) {
      // The tree this process wrote last: no need to read it.
      for (const auto& [name, e] : kept->docs) {
        // For a name shorter than three characters the subtraction wraps round and substr takes
        // the whole name; the test for ".md" then turns it away.
        const std::string_view slug = std::string_view(name).substr(0, name.size() - 3);
        if (name.ends_with(".md") && e.mode == "100644" && IsCanonicalSlug(slug))
          v->docs.emplace(slug, e.id);
      }
    } else {
      auto tree = treeOf(repo, **tip);
      if (!tree) return errors::Fail(tree.error());
      v->docs = docsOf(repo, tree->get());
    }
  }
  // viewMu is not held while the tree is read, so two threads may build a view at once and the
  // last one stays. An older view kept that way does no harm here, as the next call compares the
  // tip again.
  std::lock_guard lock(s.viewMu);
  s.view = v;
  return std::shared_ptr<const TipView>(std::move(v));
}

// The view as last built, without a look at the repository, so it may be behind the branch.
// NoticeGone and NoticeNames use it to decide what to queue; the real comparison follows in
// settledDoc.
std::shared_ptr<const TipView> cachedView(HistoryState& s) {
  std::lock_guard lock(s.viewMu);
  return s.view;
}

// The document of `slug` on disk now: its text (nullopt: there is none) and stamp. Fails when
// it is there but cannot be read, which records nothing.
struct DiskDoc {
  std::optional<std::string> text;
  FileStamp stamp;
  bool unchanged = false;  // the very version found recorded before: not read
};

// With `skipChecked` a file whose stamp is the one remembered is not read, and `text` stays empty
// although the document exists: callers must look at `unchanged` first. recordDoc passes false
// because it needs the text.
errors::Result<DiskDoc> readDisk(HistoryState& s, std::string_view slug, bool skipChecked) {
  const std::string path = files::Join(s.eng.DocsDir(), std::string(slug) + ".md");
  DiskDoc d;
  auto f = s.eng.OpenFile(path);
  if (!f) {
    // A directory, a pipe or a device in its place is no document either.
    if (f.error().Errno() == ENOENT || f.error().Errno() == EINVAL) return d;
    return errors::Fail(f.error());
  }
  // The stamp comes from the open file and is taken before its content is read. If the file is
  // written to meanwhile, the older stamp is the one remembered, and the next look can tell the
  // difference.
  d.stamp = FileStamp::Of(f->st);
  if (skipChecked) {
    std::lock_guard lock(s.noticeMu);
    auto it = s.checked.find(std::string(slug));
    if (it != s.checked.end() && it->second == d.stamp) {
      d.unchanged = true;
      return d;
    }
  }
  auto content = files::ReadRegular(*f, path, kMaxReadBytes);
  if (!content) return errors::Fail(content.error());
  d.text = std::move(*content);
  return d;
}

// Hashes the text as git would and compares ids, so the recorded text need not be read. A document
// missing both on disk and in the branch counts as the same.
bool sameAsRecorded(const TipView& v, std::string_view slug,
                    const std::optional<std::string>& text) {
  auto it = v.docs.find(std::string(slug));
  if (!text) return it == v.docs.end();
  if (it == v.docs.end()) return false;
  git_oid id;
  git_odb_hash(&id, text->data(), text->size(), GIT_OBJECT_BLOB);
  return sameOid(id, it->second);
}

}  // namespace

// Compares the slug's document on disk with the branch and records an "external" change when
// they differ. Quiet: what it cannot do goes to the log.
void checkDoc(HistoryState& s, std::string_view slug);
// A save under way here or in another process can show the new text before the branch has it
// (or the other way round) for a moment: the background thread looks again this much later
// before it records anything, since taking the locks for every save that others notice would
// make the processes on a network file system wait for each other's readers.
constexpr std::chrono::milliseconds kSettleTime{250};

// Builds the bytes of a git tree object: for each entry the mode, a space, the name, a NUL and the
// 20 raw bytes of the id. The bytes decide the object's id, so order and spelling must be exactly
// git's.
std::string treeContent(const Entries& entries) {
  // Git orders a tree's entries by name, a tree's name compared as if it ended in "/".
  std::vector<std::pair<std::string, const TreeEntry*>> sorted;
  sorted.reserve(entries.size());
  for (const auto& [name, e] : entries)
    sorted.emplace_back(e.mode == kTreeMode ? name + "/" : name, &e);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  // An estimate: mode, space, NUL and id take up to 28 bytes of the 60, which leaves 32 for the
  // name.
  out.reserve(entries.size() * 60);
  for (const auto& [key, e] : sorted) {
    out += e->mode;
    out += ' ';
    // The slash was added for sorting and must not get into the object, so it is cut off again.
    out.append(key, 0, e->mode == kTreeMode ? key.size() - 1 : key.size());
    out += '\0';
    out.append(reinterpret_cast<const char*>(e->id.id), GIT_OID_RAWSZ);
  }
  return out;
}

// Writes a loose object the way git stores it, compressed under objects/, and returns its id. The
// data goes to a temporary file that is renamed into place once it is complete, so a reader does
// not meet half an object under the final name.
errors::Result<git_oid> writeObject(const std::string& dir, git_object_t type,
                                    std::string_view content) {
  git_oid id;
  if (git_odb_hash(&id, content.data(), content.size(), type) != 0)
    return errors::Fail(gitError("hash"));
  // The first two digits name the directory and the other 38 the file: "ab12…" goes to
  // objects/ab/12….
  const std::string hex = hexOf(id);
  const std::string objects = files::Join(dir, "objects");
  const std::string sub = files::Join(objects, hex.substr(0, 2));
  const std::string path = files::Join(sub, hex.substr(2));
  // An object there already is replaced by the same bytes: looking first would cost every
  // write a look, and on a network file system each is a round trip.
  std::string header = fmt::format("{} {}", git_object_type2string(type), content.size());
  header.push_back('\0');
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK)
    return errors::Fail(errors::Error("storage: history: compress: out of memory"));
  // The bound is worked out for header and content together, so both deflate calls fit into this
  // one buffer and no loop for more room is needed.
  std::string out(deflateBound(&z, header.size() + content.size()), '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  z.next_in = reinterpret_cast<Bytef*>(header.data());
  z.avail_in = static_cast<uInt>(header.size());
  deflate(&z, Z_NO_FLUSH);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  // Z_FINISH ends the stream. Anything but Z_STREAM_END means the stream is incomplete, and then
  // no file is created.
  const int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    return errors::Fail(errors::Error("storage: history: compress object " + hex));
  auto failed = [&](std::string_view op, const std::string& p) {
    return errors::Fail(
        errors::Prefix("storage: history: write object", errors::FromErrno(errno, op, p)));
  };
  // Beside objects/, where git looks for no objects, so that one a kill cut short is no garbage.
  unsigned char rnd[8];
  // Without random bytes the first eight of the id serve as the name. Two writers of the same
  // object could then pick the same name, and O_EXCL makes the second one fail instead of writing
  // into the first one's file.
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
    std::memcpy(rnd, id.id, sizeof rnd);
  const std::string tmp = files::Join(
      objects, fmt::format("tmp_obj_{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", rnd[0],
                           rnd[1], rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]));
  // Objects are not changed once written, hence the read-only mode; the descriptor that creates
  // the file can still write to it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return failed("create", tmp);
  std::size_t done = 0;
  // A write may take less than it was given, so the loop goes on from `done`. One interrupted by a
  // signal is repeated.
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved because close and unlink may change errno, which `failed` reads for its message. The
      // same is done after the close and the rename below.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      return failed("write", tmp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return failed("close", tmp);
  }
  // The directory may be missing, or go (the packing removes the ones it empties) between
  // its creation and the rename: then once more.
  for (int attempt = 0;; ++attempt) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) return id;
    // For a missing directory the first rename gives ENOENT, mkdir creates it, and the second
    // succeeds. EEXIST from mkdir means that another writer was quicker, which is just as good.
    // There are at most four renames, and any other error ends the loop at once.
    if (errno != ENOENT || attempt == 3 || (::mkdir(sub.c_str(), kDirPerm) != 0 && errno != EEXIST))
      break;
  }
  const int e = errno;
  ::unlink(tmp.c_str());
  errno = e;
  return failed("rename", tmp);
}

// libgit2 keeps the message of the last error per thread, so this must be called on the thread
// that failed, before another call to the library replaces the message.
errors::Error gitError(std::string_view what) {
  const git_error* e = git_error_last();
  return errors::Error("storage: history: " + std::string(what) + ": " +
                       (e != nullptr && e->message != nullptr ? e->message : "unknown error"));
}

std::string hexOf(const git_oid& id) {
  // Room for the 40 digits and the NUL that ends them.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

bool sameOid(const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) == 0; }

// The words written to commit messages and shown as Revision::Kind. They must match the table in
// parseKind, and changing one would leave commits already written unrecognised.
std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::kCreate: return "create";
    case Kind::kSave: return "save";
    case Kind::kDelete: return "delete";
    case Kind::kRestore: return "restore";
    case Kind::kExternal: return "external";
    case Kind::kImport: return "import";
  }
  return "external";
}

// `lock` is built from the member `dir`, because the parameter has been moved from by then. So
// `dir` must be declared before `lock` in the class.
HistoryState::HistoryState(Engine& e, std::string d)
    : eng(e), dir(std::move(d)), lock(files::Join(dir, std::string(kLockName))) {}

HistoryState::~HistoryState() {
  for (git_repository* r : idle) git_repository_free(r);
}

// Hands out an idle repository handle or opens a new one. The caller has it to itself until
// giveRepo, so threads do not share a handle. Opening happens outside poolMu, so a slow disk does
// not hold up the others.
errors::Result<git_repository*> HistoryState::takeRepo() {
  {
    std::lock_guard lock(poolMu);
    if (!idle.empty()) {
      git_repository* r = idle.back();
      idle.pop_back();
      return r;
    }
  }
  git_repository* r = nullptr;
  if (git_repository_open_bare(&r, dir.c_str()) != 0) return errors::Fail(gitError("open " + dir));
  return r;
}

// The handle stays open for the next user. It is freed with the HistoryState, so it must be back
// in the pool by then.
void HistoryState::giveRepo(git_repository* r) {
  std::lock_guard lock(poolMu);
  idle.push_back(r);
}

errors::Result<RepoHandle> repoOf(HistoryState& s) {
  auto r = s.takeRepo();
  if (!r) return errors::Fail(r.error());
  return RepoHandle(s, *r);
}

errors::Result<std::optional<git_oid>> readBranch(git_repository* repo) {
  // The file pellor writes, read directly: libgit2 looks at the packed references and at the
  // file's metadata as well, each a round trip on a network file system.
  if (const char* dir = git_repository_path(repo)) {
    const int fd = files::OpenRead(files::Join(dir, kBranchRef));
    if (fd >= 0) {
      // One byte more than the 41 of a good file, 40 digits and a newline. A longer file fills all
      // 42 and fails the length test below instead of passing as cut off.
      char buf[GIT_OID_HEXSZ + 2];
      ssize_t n;
      do {
        n = ::read(fd, buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      ::close(fd);
      git_oid id;
      // Anything not in exactly this form, such as a symbolic reference or a missing file, is left
      // to libgit2 below, which also finds a branch kept among the packed references.
      if (n == GIT_OID_HEXSZ + 1 && buf[GIT_OID_HEXSZ] == '\n' &&
          git_oid_fromstrn(&id, buf, GIT_OID_HEXSZ) == 0) {
        return std::optional<git_oid>(id);
      }
    }
  }
  git_oid id;
  const int rc = git_reference_name_to_id(&id, repo, kBranchRef);
  if (rc == GIT_ENOTFOUND) return std::optional<git_oid>();
  if (rc != 0) return errors::Fail(gitError("read branch"));
  return std::optional<git_oid>(id);
}

// Points the branch at `to`, or removes it for nullptr. REQUIRES: the repository's lock held. The
// new id is written to a lock file and renamed over the branch, so that readers see the old line
// or the new one and nothing in between.
errors::Result<void> moveBranch(HistoryState& s, const git_oid* to) {
  const std::string ref = files::Join(s.dir, kBranchRef);
  auto failed = [&](std::string_view op, const std::string& path) {
    return errors::Fail(
        errors::Prefix("storage: history: move branch", errors::FromErrno(errno, op, path)));
  };
  if (to == nullptr) {
    // A branch file that is already gone is what was asked for, so ENOENT is no failure.
    if (::unlink(ref.c_str()) != 0 && errno != ENOENT) return failed("remove", ref);
    return {};
  }
  const std::string lock = ref + ".lock";
  int fd = -1;
  // The first attempts may be used up by clearing a leftover lock file or creating the directory.
  // If only the directory is missing, the second open succeeds.
  for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
    fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Under the repository's lock nobody else writes the branch: a lock file there is what a
    // process killed while writing it left.
    if (fd < 0 && errno == EEXIST) {
      ::unlink(lock.c_str());
    } else if (fd < 0 && errno == ENOENT) {
      if (auto r = files::MkdirAll(files::Dir(ref), kDirPerm); !r) {
        return errors::Fail(errors::Prefix("storage: history: move branch", r.error()));
      }
    }
  }
  if (fd < 0) return failed("create", lock);
  const std::string line = hexOf(*to) + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int err = errno;
  if (::close(fd) != 0 || !written) {
    // If the write failed, its error is reported and not what close left in errno.
    errno = written ? errno : err;
    ::unlink(lock.c_str());
    return failed("write", lock);
  }
  if (::rename(lock.c_str(), ref.c_str()) != 0) {
    const int e = errno;
    ::unlink(lock.c_str());
    errno = e;
    return failed("rename", lock);
  }
  return {};
}

// ---- commits ----

HistoryTx::HistoryTx(HistoryState& s, git_repository* repo, int lockFd)
    : s_(s), repo_(repo), lockFd_(lockFd) {}

// Gives the handle back and then lets the next writer in. Commits that were not published need no
// undoing: the branch does not refer to them.
HistoryTx::~HistoryTx() {
  if (repo_ != nullptr) s_.giveRepo(repo_);
  s_.lock.Unlock(lockFd_, kRepoLockByte);
}

// Records what is on disk, with nullptr for no file, if the tip has something else. Called before
// a change of pellor's own in the same transaction, it keeps a foreign edit as a revision instead
// of losing it under the new text. If nothing differs, no commit is made and Publish has nothing
// to do.
errors::Result<void> HistoryTx::SyncDisk(std::string_view slug, const std::string* disk) {
  auto it = tree_->docs.find(std::string(slug) + ".md");
  const bool recorded = it != tree_->docs.end();
  if (disk == nullptr) {
    if (!recorded) return {};
    return Add("external", slug, nullptr, {}, {});
  }
  if (recorded) {
    git_oid id;
    git_odb_hash(&id, disk->data(), disk->size(), GIT_OBJECT_BLOB);
    if (sameOid(id, it->second.id)) return {};
  }
  return Add("external", slug, disk, {}, {});
}

// The comments stored with the document's removal, for putting it back. Must be called before Add
// with a text, which drops them from the tree.
std::optional<std::string> HistoryTx::KeptComments(std::string_view slug) {
  auto it = tree_->comments.find(std::string(slug) + "-comments.json");
  if (it == tree_->comments.end()) return std::nullopt;
  auto text = blobText(repo_, it->second.id);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Changes the tree in memory and commits it without moving the branch. `text` nullptr removes the
// document; `comments` counts only then and is kept under comments/. A removal without comments
// leaves an entry already there as it is.
errors::Result<void> HistoryTx::Add(std::string_view kind, std::string_view slug,
                                    const std::string* text, const Author& author,
                                    std::string_view summary, const std::string* comments) {
  const std::string docName = std::string(slug) + ".md";
  const std::string commentsName = std::string(slug) + "-comments.json";
  if (text != nullptr) {
    auto blob = writeObject(s_.dir, GIT_OBJECT_BLOB, *text);
    if (!blob) return errors::Fail(blob.error());
    ++objects_;
    tree_->docs[docName] = TreeEntry{std::string(kBlobMode), *blob};
    // The document is there again: the comments kept with its removal are no longer waiting.
    tree_->comments.erase(commentsName);
  } else {
    tree_->docs.erase(docName);
    if (comments != nullptr) {
      auto blob = writeObject(s_.dir, GIT_OBJECT_BLOB, *comments);
      if (!blob) return errors::Fail(blob.error());
      ++objects_;
      tree_->comments[commentsName] = TreeEntry{std::string(kBlobMode), *blob};
    }
  }
  return commit(kind, slug, author, summary);
}

errors::Result<void> HistoryTx::commit(std::string_view kind, std::string_view slug,
                                       const Author& author, std::string_view summary) {
  git_oid parent;
  // Several Adds form a chain. With the branch at A, an "external" becomes B on A and the save
  // after it C on B; Publish then moves the branch from A to C in one step, so readers do not see
  // B alone.
  const std::string& on = head_.empty() ? base_ : head_;
  if (!on.empty()) git_oid_fromstr(&parent, on.c_str());
  auto id = writeCommit(s_, *tree_, on.empty() ? nullptr : &parent, author,
                        messageOf(kind, slug, summary));
  if (!id) return errors::Fail(id.error());
  // Up to four objects besides the blobs counted in Add: the trees docs/ and comments/, the root
  // tree and the commit. Without kept comments there are three, so the count may run a little
  // high; it only decides when to pack.
  objects_ += 4;
  head_ = hexOf(*id);
  return {};
}

// Makes the commits of this transaction visible by moving the branch to the last one. Without a
// commit it does nothing and succeeds, so callers need not ask whether SyncDisk recorded
// something.
errors::Result<void> HistoryTx::Publish() {
  if (head_.empty()) return {};
  git_oid to;
  git_oid_fromstr(&to, head_.c_str());
  if (auto r = moveBranch(s_, &to); !r) return r;
  published_ = true;
  // Kept after the branch has moved, so that the next Begin and currentView find the tree of this
  // tip in memory.
  s_.keepTree(to, tree_);
  // Tells the packing thread about the new objects. It is woken when enough have gathered; below
  // that, the mark and the time of the commit are just noted.
  std::lock_guard lock(s_.packMu);
  s_.loose += objects_;
  s_.dirty = true;
  s_.lastCommit = std::chrono::steady_clock::now();
  if (s_.loose >= kPackAfterObjects) s_.packCv.notify_all();
  return {};
}

// Puts the branch back to where Begin found it, for a caller whose own write failed after Publish.
// That is correct as the repository's lock is still held, so nobody can have committed on top. The
// kept tree is dropped first because it belongs to the commit being undone.
errors::Result<void> HistoryTx::Revert() {
  if (!published_) return {};
  s_.keepTree(git_oid{}, nullptr);
  git_oid to;
  if (!base_.empty()) git_oid_fromstr(&to, base_.c_str());
  // An empty base_ means there was no branch at Begin, so it is removed again.
  if (auto r = moveBranch(s_, base_.empty() ? nullptr : &to); !r) return r;
  published_ = false;
  return {};
}

// Remembers the version on disk as recorded, so that readDisk and NoticeRead pass over it. To be
// called once the branch holds that text: a stamp remembered too early would hide a change that
// was not recorded.
void HistoryTx::Written(std::string_view slug, const FileStamp& stamp) {
  std::lock_guard lock(s_.noticeMu);
  s_.checked[std::string(slug)] = stamp;
}

// ---- notices ----

namespace {

void warnNotRecorded(std::string_view slug, const errors::Error& err) {
  log::Default()->Warn("history: change on disk not recorded", {{"slug", slug}, {"error", err}});
}

// Whether the slug's document is as the branch has it (or cannot be looked at now: nothing to
// do); when it is, the version is remembered as seen.
bool settledDoc(HistoryState& s, std::string_view slug) {
  auto disk = readDisk(s, slug, true);
  if (!disk || disk->unchanged) return true;  // unreadable now, or recorded
  auto repo = repoOf(s);
  if (!repo) {
    warnNotRecorded(slug, repo.error());
    return true;
  }
  // The disk was read before the branch, so a save finishing in between can make the two differ
  // for a moment. That is why noticeLoop asks a second time before it records.
  auto view = currentView(s, repo->get());
  if (!view) {
    warnNotRecorded(slug, view.error());
    return true;
  }
  if (!sameAsRecorded(**view, slug, disk->text)) return false;
  // A missing document has no stamp to remember; it is compared again at the next notice.
  if (disk->text) {
    std::lock_guard lock(s.noticeMu);
    s.checked[std::string(slug)] = disk->stamp;
  }
  return true;
}

// Records the slug's document as "external" when it is not what the branch has, under the
// slug's lock, so that a write under way in this process or another finishes first.
void recordDoc(HistoryState& s, std::string_view slug) {
  // The slug's lock is taken before the repository's lock inside Begin, and released after it
  // since `tx` is destroyed first. Code that needs both should keep this order, or two writers
  // could wait for each other.
  auto held = lockFor(s.eng, slug);
  if (!held) return warnNotRecorded(slug, held.error());
  // Read again under the lock: the text settledDoc saw may have been replaced since.
  auto disk = readDisk(s, slug, false);
  if (!disk) return;
  History* h = s.eng.DocHistory();
  if (h == nullptr) return;
  auto tx = h->Begin();
  if (!tx) return warnNotRecorded(slug, tx.error());
  // Compares with the tip once more, now with both locks held. If the save under way has recorded
  // the change meanwhile, nothing is committed, and Written below still remembers the stamp.
  if (auto r = (*tx)->SyncDisk(slug, disk->text ? &*disk->text : nullptr); !r) {
    return warnNotRecorded(slug, r.error());
  }
  if (auto r = (*tx)->Publish(); !r) return warnNotRecorded(slug, r.error());
  if (disk->text) (*tx)->Written(slug, disk->stamp);
}

}  // namespace

// Does both steps at once, without the wait of noticeLoop, since a caller such as List wants the
// answer now. A difference that is only a save under way is sorted out by the slug's lock in
// recordDoc.
void checkDoc(HistoryState& s, std::string_view slug) {
  if (!settledDoc(s, slug)) recordDoc(s, slug);
}

namespace {

// The body of the worker thread. It holds noticeMu except while it looks at documents, so Notice
// can go on queueing; what arrives meanwhile is handled in the next round.
void noticeLoop(HistoryState& s) {
  std::unique_lock lock(s.noticeMu);
  for (;;) {
    s.noticeCv.wait(lock, [&] { return s.stop || !s.pending.empty(); });
    if (s.stop) break;
    std::vector<std::string> batch(s.pending.begin(), s.pending.end());
    s.pending.clear();
    // Set before the mutex is released: `pending` is already empty here, and without the mark
    // Settle would return while the batch is still being looked at.
    s.working = true;
    lock.unlock();
    std::vector<std::string> unsettled;
    for (const std::string& slug : batch) {
      if (!settledDoc(s, slug)) unsettled.push_back(slug);
    }
    if (!unsettled.empty()) {
      lock.lock();
      // One wait serves the whole batch: forty unsettled documents cost 250 ms, not ten seconds.
      // The wait ends early when the history closes, and then it breaks out with the mutex held,
      // as the code after the loop expects.
      if (s.noticeCv.wait_for(lock, kSettleTime, [&] { return s.stop; })) break;
      lock.unlock();
      for (const std::string& slug : unsettled) {
        if (!settledDoc(s, slug)) recordDoc(s, slug);
      }
    }
    lock.lock();
    s.working = false;
    if (s.pending.empty()) s.settledCv.notify_all();
  }
  // Reached on closing, with notices possibly still queued. They are dropped, and those waiting in
  // Settle are released.
  s.working = false;
  s.settledCv.notify_all();
}

// Every document of docs/ in one commit, the first of the branch.
errors::Result<void> importDocs(HistoryState& s) {
  // A docs directory that cannot be opened gives an import of no documents. The commit is made all
  // the same, so the branch exists afterwards and Open does not import again.
  DIR* d = ::opendir(s.eng.DocsDir().c_str());
  std::vector<std::string> slugs;
  if (d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.front() == '.' || !name.ends_with(".md")) continue;
      const std::string_view slug = name.substr(0, name.size() - 3);
      if (IsCanonicalSlug(slug)) slugs.emplace_back(slug);
    }
    ::closedir(d);
  }
  std::sort(slugs.begin(), slugs.end());
  HistoryTree tree;
  std::string body;
  for (const std::string& slug : slugs) {
    auto disk = readDisk(s, slug, false);
    // One unreadable document does not stop the import; it is logged and left out. Failing to
    // write an object does stop it, before the branch exists, so the next Open starts the import
    // afresh.
    if (!disk) {
      log::Default()->Warn("history: document not imported",
                           {{"slug", slug}, {"error", disk.error()}});
      continue;
    }
    if (!disk->text) continue;
    auto blob = writeObject(s.dir, GIT_OBJECT_BLOB, *disk->text);
    if (!blob) return errors::Fail(blob.error());
    tree.docs.emplace(slug + ".md", TreeEntry{std::string(kBlobMode), *blob});
    body += slug + "\n";
  }
  const std::size_t imported = tree.docs.size();
  // For a and b the message is "import", an empty line, "2 documents", an empty line, then one
  // slug per line. The subject has no slug, which sends indexCommit to the tree for the documents.
  const std::string message = fmt::format("import\n\n{} document{}\n{}{}", imported,
                                          imported == 1 ? "" : "s", body.empty() ? "" : "\n", body);
  auto commit = writeCommit(s, tree, nullptr, {}, message);
  if (!commit) return errors::Fail(commit.error());
  if (auto r = moveBranch(s, &*commit); !r) return r;
  s.keepTree(*commit, std::make_shared<HistoryTree>(std::move(tree)));
  return {};
}

}  // namespace

}  // namespace internal

using internal::Entry;
using internal::HistoryState;

History::History(std::unique_ptr<HistoryState> state) : s_(std::move(state)) {}

// Stops the threads and waits for them, since they use the state through a plain pointer. `stop`
// does not interrupt the building of the index begun by Warm, so closing waits for that to end.
History::~History() {
  {
    // With noticeMu held, `stop` cannot change between noticeLoop's test of it and its going to
    // sleep, so the wake-up is not lost. scoped_lock takes both mutexes without risk of a
    // deadlock.
    std::scoped_lock lock(s_->noticeMu, s_->packMu);
    s_->stop = true;
  }
  s_->noticeCv.notify_all();
  s_->packCv.notify_all();
  for (std::thread* t : {&s_->worker, &s_->packer, &s_->warm}) {
    if (t->joinable()) t->join();
  }
}

const std::string& History::Dir() const { return s_->dir; }

// Opens the repository or creates it, repairs it, imports the documents if there is no branch yet,
// and then starts the threads. All but the last happens under the repository's lock, so of two
// processes starting together one imports and the other finds the branch.
errors::Result<std::unique_ptr<History>> History::Open(Engine& eng) {
  internal::initGit();
  const std::string dir = files::Join(eng.Root(), std::string(kHistoryDirName));
  if (auto r = files::MkdirAll(dir, internal::kDirPerm); !r) {
    return errors::Fail(errors::Prefix("storage: history: create " + dir, r.error()));
  }
  auto state = std::make_unique<HistoryState>(eng, dir);
  HistoryState& s = *state;
  {
    auto fd = s.lock.Lock(internal::kRepoLockByte);
    if (!fd) return errors::Fail(errors::Prefix("storage: history: lock", fd.error()));
    // Releases the lock on each way out of the block. It is declared before the repository handle
    // and so destroyed after it.
    struct Unlock {
      HistoryState& s;
      int fd;
      ~Unlock() { s.lock.Unlock(fd, internal::kRepoLockByte); }
    } unlock{s, *fd};
    git_repository* repo = nullptr;
    if (git_repository_open_bare(&repo, dir.c_str()) != 0) {
      git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
      opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
      opts.initial_head = "main";
      opts.description = "pellor: the history of the documents";
      if (git_repository_init_ext(&repo, dir.c_str(), &opts) != 0) {
        return errors::Fail(internal::gitError("create " + dir));
      }
    }
    internal::RepoHandle handle(s, repo);
    if (auto r = internal::repairAfterCrash(s, repo); !r) return errors::Fail(r.error());
    auto tip = internal::readBranch(repo);
    if (!tip) return errors::Fail(tip.error());
    if (!*tip) {
      if (auto r = internal::importDocs(s); !r) return errors::Fail(r.error());
    }
    // Builds the first view. Without it cachedView would be empty, and NoticeGone and NoticeNames
    // would ignore what they are told.
    if (auto v = internal::currentView(s, repo); !v) return errors::Fail(v.error());
  }
  // Moving the unique_ptr does not move the state itself, so the pointers given to the threads
  // stay good.
  std::unique_ptr<History> h(new History(std::move(state)));
  h->s_->worker = std::thread([st = h->s_.get()] { internal::noticeLoop(*st); });
  h->s_->packer = std::thread([st = h->s_.get()] { internal::packLoop(*st); });
  return h;
}

// Starts a transaction, holding the repository's lock until it is destroyed. The tip is read after
// the lock is taken, so no other writer can move the branch between here and Publish.
errors::Result<std::unique_ptr<internal::HistoryTx>> History::Begin() {
  auto fd = s_->lock.Lock(internal::kRepoLockByte);
  if (!fd) return errors::Fail(errors::Prefix("storage: history: lock", fd.error()));
  auto repo = s_->takeRepo();
  if (!repo) {
    // No transaction exists yet to release the lock, so it is done by hand. From the next step on
    // `tx` owns lock and handle, and the later error returns free both through its destructor.
    s_->lock.Unlock(*fd, internal::kRepoLockByte);
    return errors::Fail(repo.error());
  }
  std::unique_ptr<internal::HistoryTx> tx(new internal::HistoryTx(*s_, *repo, *fd));
  auto tip = internal::readBranch(*repo);
  if (!tip) return errors::Fail(tip.error());
  if (!*tip) {
    tx->tree_ = std::make_shared<internal::HistoryTree>();
  } else {
    tx->base_ = internal::hexOf(**tip);
    // The tree this process wrote last, unless another process has committed since.
    if (auto kept = s_->keptTree(**tip)) {
      // A copy, because Add changes the transaction's tree. If the transaction is given up, the
      // kept tree must still be that of the tip.
      tx->tree_ = std::make_shared<internal::HistoryTree>(*kept);
    } else {
      auto tree = internal::loadTree(*repo, **tip);
      if (!tree) return errors::Fail(tree.error());
      tx->tree_ = std::move(*tree);
    }
  }
  return tx;
}

// Builds the index in the background, once per History. It holds indexMu meanwhile, so a read
// arriving early waits for it instead of building the index a second time. If it fails, the next
// read tries again.
void History::Warm() {
  std::call_once(s_->warmOnce, [this] {
    s_->warm = std::thread([st = s_.get()] {
      auto repo = internal::repoOf(*st);
      if (!repo) return;
      std::lock_guard lock(st->indexMu);
      if (auto r = internal::refreshIndex(*st, repo->get()); !r) {
        log::Default()->Warn("history: index not built", {{"error", r.error()}});
      }
    });
  });
}

// One page of a document's revisions, newest first. `before` is the Next of the page before and is
// itself left out; empty starts at the newest.
errors::Result<RevisionPage> History::List(std::string_view slug, std::size_t limit,
                                           std::string_view before) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  std::optional<git_oid> start;
  if (!before.empty()) {
    auto id = internal::parseID(before);
    if (!id) return errors::Fail(id.error());
    start = *id;
  }
  limit = std::clamp<std::size_t>(limit, 1, kMaxHistoryLimit);
  // Records a change on disk that has not been noticed yet, so that the list includes it. This
  // comes before indexMu is taken, as it may wait for the slug's lock. If it fails, that is logged
  // and the list is served without it.
  internal::checkDoc(*s_, *norm);
  auto repo = internal::repoOf(*s_);
  if (!repo) return errors::Fail(repo.error());
  std::lock_guard lock(s_->indexMu);
  if (auto r = internal::refreshIndex(*s_, repo->get()); !r) return errors::Fail(r.error());
  auto it = s_->bySlug.find(*norm);
  if (it == s_->bySlug.end()) return errors::Fail(internal::noHistory(slug));
  std::vector<Entry>& list = it->second;
  std::size_t end = list.size();  // the revisions before this position, newest first
  if (start) {
    auto at = internal::findEntry(list, *start, before, slug);
    if (!at) return errors::Fail(at.error());
    end = *at;
  }
  RevisionPage page;
  // With 5 revisions and a limit of 2 the first page has end 5 and stop 3 and shows positions 4
  // and 3. The next start at 3 and then at 1; the last shows position 0 and has no Next. New
  // revisions are added at the end, so they do not shift the pages.
  const std::size_t stop = end > limit ? end - limit : 0;
  for (std::size_t i = end; i-- > stop;) {
    auto r = internal::revisionOf(*s_, repo->get(), list[i], *norm);
    if (!r) return errors::Fail(r.error());
    page.Revisions.push_back(std::move(*r));
  }
  if (stop > 0) page.Next = page.Revisions.back().ID;
  return page;
}

// The text of one revision; for a removal it is the text that was removed. Where there is no text
// to show, Text stays empty.
errors::Result<RevisionText> History::Text(std::string_view slug, std::string_view id) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  auto oid = internal::parseID(id);
  if (!oid) return errors::Fail(oid.error());
  auto repo = internal::repoOf(*s_);
  if (!repo) return errors::Fail(repo.error());
  std::lock_guard lock(s_->indexMu);
  if (auto r = internal::refreshIndex(*s_, repo->get()); !r) return errors::Fail(r.error());
  auto it = s_->bySlug.find(*norm);
  if (it == s_->bySlug.end()) return errors::Fail(internal::noHistory(slug));
  auto at = internal::findEntry(it->second, *oid, id, slug);
  if (!at) return errors::Fail(at.error());
  Entry& e = it->second[*at];
  auto rev = internal::revisionOf(*s_, repo->get(), e, *norm);
  if (!rev) return errors::Fail(rev.error());
  RevisionText out;
  out.Rev = std::move(*rev);
  auto blob = internal::shownOf(repo->get(), e, *norm);
  if (!blob) return errors::Fail(blob.error());
  if (*blob) {
    auto text = internal::blobText(repo->get(), **blob);
    if (!text) return errors::Fail(text.error());
    out.Text = std::move(*text);
  }
  return out;
}

// The changes as a patch. Without `to`, what revision `id` did to the document; with it, the way
// from `id` to `to`, which may be the older of the two.
errors::Result<std::string> History::Diff(std::string_view slug, std::string_view id,
                                          std::string_view to) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  auto oid = internal::parseID(id);
  if (!oid) return errors::Fail(oid.error());
  std::optional<git_oid> toID;
  if (!to.empty()) {
    auto t = internal::parseID(to);
    if (!t) return errors::Fail(t.error());
    toID = *t;
  }
  auto repo = internal::repoOf(*s_);
  if (!repo) return errors::Fail(repo.error());
  // The entries may change once indexMu is released, so only the blob ids are carried out of the
  // block. The slower reading and comparing then holds up no other reader.
  std::optional<git_oid> oldBlob, newBlob;
  {
    std::lock_guard lock(s_->indexMu);
    if (auto r = internal::refreshIndex(*s_, repo->get()); !r) return errors::Fail(r.error());
    auto it = s_->bySlug.find(*norm);
    if (it == s_->bySlug.end()) return errors::Fail(internal::noHistory(slug));
    const std::vector<Entry>& list = it->second;
    auto at = internal::findEntry(list, *oid, id, slug);
    if (!at) return errors::Fail(at.error());
    const Entry* from = nullptr;
    const Entry* into = &list[*at];
    if (toID) {
      auto other = internal::findEntry(list, *toID, to, slug);
      if (!other) return errors::Fail(other.error());
      from = &list[*at];
      into = &list[*other];
    } else if (*at > 0) {
      // The one before in this document's own list, not the commit's parent, which may concern
      // another document. For the oldest revision there is none, and the whole text shows as
      // added.
      from = &list[*at - 1];
    }
    if (from != nullptr) {
      auto b = internal::afterOf(repo->get(), *from, *norm);
      if (!b) return errors::Fail(b.error());
      oldBlob = *b;
    }
    auto b = internal::afterOf(repo->get(), *into, *norm);
    if (!b) return errors::Fail(b.error());
    newBlob = *b;
  }
  // Nothing to compare, or the same text on both sides, as when a document is restored to what it
  // already was: the answer is an empty patch.
  if ((!oldBlob && !newBlob) || (oldBlob && newBlob && internal::sameOid(*oldBlob, *newBlob)))
    return std::string();
  auto lookup = [&](const std::optional<git_oid>& id) -> errors::Result<internal::BlobPtr> {
    // An empty pointer stands for a side without a document; git_patch_from_blobs takes a null
    // blob as an empty one.
    if (!id) return internal::BlobPtr();
    git_blob* b = nullptr;
    if (git_blob_lookup(&b, repo->get(), &*id) != 0)
      return errors::Fail(internal::gitError("read blob " + internal::hexOf(*id)));
    return internal::BlobPtr(b);
  };
  auto oldB = lookup(oldBlob);
  if (!oldB) return errors::Fail(oldB.error());
  auto newB = lookup(newBlob);
  if (!newB) return errors::Fail(newB.error());
  const std::string path = internal::docPathIn(*norm);
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.context_lines = 3;
  // Without this git would call a document with NUL bytes binary and give no lines.
  opts.flags = GIT_DIFF_FORCE_TEXT;
  git_patch* p = nullptr;
  if (git_patch_from_blobs(&p, oldB->get(), path.c_str(), newB->get(), path.c_str(), &opts) != 0) {
    return errors::Fail(internal::gitError("diff"));
  }
  internal::PatchPtr patch(p);
  git_buf buf = GIT_BUF_INIT;
  if (git_patch_to_buf(&buf, p) != 0) return errors::Fail(internal::gitError("diff"));
  std::string out(buf.ptr != nullptr ? buf.ptr : "", buf.size);
  git_buf_dispose(&buf);
  return out;
}

// The documents whose newest revision is a removal. One that was deleted and restored has a later
// entry and is left out.
errors::Result<std::vector<DeletedDoc>> History::Deleted() {
  auto repo = internal::repoOf(*s_);
  if (!repo) return errors::Fail(repo.error());
  std::vector<DeletedDoc> out;
  std::lock_guard lock(s_->indexMu);
  if (auto r = internal::refreshIndex(*s_, repo->get()); !r) return errors::Fail(r.error());
  for (auto& [slug, list] : s_->bySlug) {
    if (list.empty() || !list.back().removed) continue;
    Entry& e = list.back();
    auto rev = internal::revisionOf(*s_, repo->get(), e, slug);
    if (!rev) return errors::Fail(rev.error());
    // The title is kept in the entry, so the removed text is read once. The title made from the
    // slug stands in when that text cannot be read.
    if (e.title.empty()) {
      e.title = TitleizeSlug(slug);
      if (auto blob = internal::shownOf(repo->get(), e, slug); blob && *blob) {
        if (auto text = internal::blobText(repo->get(), **blob))
          e.title = ExtractTitle(*text, slug);
      }
    }
    out.push_back({slug, e.title, std::move(*rev)});
  }
  // Latest removal first. Revision times are whole seconds, so several removals can share one; the
  // slug then settles the order, which the unordered map would otherwise leave open.
  std::sort(out.begin(), out.end(), [](const DeletedDoc& a, const DeletedDoc& b) {
    if (a.Rev.Time != b.Rev.Time) return a.Rev.Time > b.Rev.Time;
    return a.Slug < b.Slug;
  });
  return out;
}

// Counts commits, not revisions: an import is one commit but gives an entry to each of its
// documents.
errors::Result<std::size_t> History::Commits() {
  auto repo = internal::repoOf(*s_);
  if (!repo) return errors::Fail(repo.error());
  std::lock_guard lock(s_->indexMu);
  if (auto r = internal::refreshIndex(*s_, repo->get()); !r) return errors::Fail(r.error());
  return s_->commits;
}

// Queues a document for the worker and returns at once, without touching disk or repository. A
// slug already waiting is not queued twice and wakes nobody.
void History::Notice(std::string_view slug) {
  std::lock_guard lock(s_->noticeMu);
  if (s_->stop) return;
  if (s_->pending.emplace(slug).second) s_->noticeCv.notify_one();
}

// For a document just read, with the stat of the file. In the usual case the stamp is known and
// this costs one lookup.
void History::NoticeRead(std::string_view slug, const struct stat& st) {
  const internal::FileStamp stamp = internal::FileStamp::Of(st);
  {
    std::lock_guard lock(s_->noticeMu);
    auto it = s_->checked.find(std::string(slug));
    if (it != s_->checked.end() && it->second == stamp) return;
  }
  // Outside the block above, since Notice takes noticeMu itself.
  Notice(slug);
}

// A slug the last view does not hold was not recorded as a document, so its absence is no change.
void History::NoticeGone(std::string_view slug) {
  auto view = internal::cachedView(*s_);
  if (view && view->docs.contains(std::string(slug))) Notice(slug);
}

// Compares a listing of the docs directory with the last view and queues the documents that are
// new or gone. Changed contents do not show here; NoticeRead finds those. A name must not occur
// twice in the listing, as the count below would be off.
void History::NoticeNames(const std::vector<std::string>& names) {
  auto view = internal::cachedView(*s_);
  if (!view) return;
  std::size_t listed = 0;
  for (const std::string& name : names) {
    if (!name.ends_with(".md")) continue;
    const std::string_view slug = std::string_view(name).substr(0, name.size() - 3);
    if (view->docs.contains(std::string(slug))) {
      ++listed;
    } else {
      Notice(slug);
    }
  }
  // All recorded documents were in the listing, so none is gone and the second pass is spared.
  // With a, b, c recorded and a, b, d listed, d is queued above, the count is 2 of 3, and the pass
  // below finds c.
  if (listed == view->docs.size()) return;
  // Holds views into `names`, which outlives it.
  std::unordered_set<std::string_view> present;
  for (const std::string& name : names)
    present.insert(std::string_view(name).substr(0, name.size() - 3));
  for (const auto& [slug, blob] : view->docs) {
    if (!present.contains(slug)) Notice(slug);
  }
}

// Waits until all notices given so far have been dealt with, including the settling time, or until
// the history closes. Both conditions are needed, as noticeLoop empties `pending` before it starts
// on the batch.
void History::Settle() {
  std::unique_lock lock(s_->noticeMu);
  s_->settledCv.wait(lock, [&] { return s_->stop || (s_->pending.empty() && !s_->working); });
}

errors::Result<PackStats> History::Pack() { return internal::packNow(*s_, true); }

}  // namespace pellor::storage
