// Packing the history's loose objects, and the repair of the branch after a crash.
//
// Commits go out as loose objects without a flush to disk (the documents' own writes are
// flushed; the history's would cost several flushes per save). The packing thread moves the
// loose objects into a pack file as they accumulate, flushes it, and writes the newest commit
// whose objects are all in packs to pellor-durable. A crash of the machine can damage loose
// objects written shortly before; the next open removes those and, when the branch then
// points at a commit whose objects are not all there, puts it back to the durable commit.
//
// Packs accumulate too: a packing merges the smaller ones so that each pack is at least twice
// the size of all smaller ones together, which keeps their number near the logarithm of the
// history's size and lets versions of one document share deltas.
//
// The packing removes only files whose every object is in a pack it has written and flushed,
// and only after that pack is in place, so readers in this or another process always find
// every object; it never removes a directory while another process may write into it.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "storage/files.hpp"
#include "storage/history.hpp"
#include "storage/history_state.hpp"
#include "storage/internal.hpp"

namespace pellor::storage::internal {
namespace {

constexpr mode_t kDirPerm = 0755;
constexpr mode_t kFilePerm = 0644;
// Temporary files libgit2 or a packing leaves when killed are removed once this old.
constexpr std::chrono::hours kStaleAge{1};

struct OidHash {
  std::size_t operator()(const git_oid& id) const {
    std::size_t h;
    std::memcpy(&h, id.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return sameOid(a, b); }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEq>;

struct LooseObject {
  git_oid id;
  std::string path;
};

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool olderThan(const struct stat& st, std::chrono::seconds age) {
  const auto changed =
      std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return changed < std::chrono::system_clock::now() - age;
}

// The loose objects of the repository; temporary files of writes that a kill cut short are
// removed on the way once they are old.
std::vector<LooseObject> listLoose(const std::string& dir) {
  std::vector<LooseObject> out;
  const std::string objects = files::Join(dir, "objects");
  if (DIR* d = ::opendir(objects.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.starts_with("tmp_")) continue;
      const std::string path = files::Join(objects, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && olderThan(st, kStaleAge))
        ::unlink(path.c_str());
    }
    ::closedir(d);
  }
  // The object directories there are, from one look at objects/ (opening all 256 costs 256
  // round trips on a network file system).
  std::vector<std::string> subs;
  if (DIR* d = ::opendir(objects.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() == 2 && isHex(name)) subs.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const std::string& sub : subs) {
    const std::string path = files::Join(objects, sub);
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() != GIT_OID_HEXSZ - 2 || !isHex(name)) continue;
      LooseObject o;
      const std::string hex = sub + std::string(name);
      if (git_oid_fromstr(&o.id, hex.c_str()) != 0) continue;
      o.path = files::Join(path, name);
      out.push_back(std::move(o));
    }
    ::closedir(d);
  }
  return out;
}

// A pack of objects/pack and what its index lists.
struct Pack {
  std::string name;  // "pack-<hash>", without the extension
  std::vector<git_oid> objects;
};

// The objects a version 2 pack index lists; nullopt when it is not one.
std::optional<std::vector<git_oid>> readIndex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string data = buf.str();
  constexpr std::size_t kHeader = 8, kFanout = 256 * 4;
  if (data.size() < kHeader + kFanout || std::memcmp(data.data(), "\377tOc\0\0\0\2", 8) != 0)
    return std::nullopt;
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
  };
  const std::uint32_t n = be32(kHeader + 255 * 4);
  if (data.size() < kHeader + kFanout + std::size_t{n} * GIT_OID_RAWSZ) return std::nullopt;
  std::vector<git_oid> out(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::memcpy(out[i].id, data.data() + kHeader + kFanout + std::size_t{i} * GIT_OID_RAWSZ,
                GIT_OID_RAWSZ);
  }
  return out;
}

std::vector<Pack> listPacks(const std::string& dir) {
  std::vector<Pack> out;
  const std::string packs = files::Join(dir, "objects/pack");
  DIR* d = ::opendir(packs.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.starts_with("pack-") && name.ends_with(".idx"))
      names.emplace_back(name.substr(0, name.size() - 4));
  }
  ::closedir(d);
  for (std::string& name : names) {
    struct stat st;
    // A pack someone keeps (git's .keep) is left as it is.
    if (::stat(files::Join(packs, name + ".keep").c_str(), &st) == 0) continue;
    if (::stat(files::Join(packs, name + ".pack").c_str(), &st) != 0) continue;
    auto objects = readIndex(files::Join(packs, name + ".idx"));
    if (!objects) continue;
    out.push_back({std::move(name), std::move(*objects)});
  }
  return out;
}

// The packs to merge into one, smallest first: all but a run of packs each at least twice
// the size of the smaller ones together; empty when no merge is due.
std::vector<const Pack*> packsToMerge(const std::vector<Pack>& packs) {
  std::vector<const Pack*> sorted;
  for (const Pack& p : packs) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(),
            [](const Pack* a, const Pack* b) { return a->objects.size() < b->objects.size(); });
  if (sorted.size() < 2) return {};
  std::size_t split = 0;  // sorted[0..split] are merged
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i]->objects.size() < 2 * sorted[i - 1]->objects.size()) split = i;
  }
  if (split == 0) return {};
  std::size_t sum = 0;
  for (std::size_t i = 0; i <= split; ++i) sum += sorted[i]->objects.size();
  std::size_t end = split + 1;
  while (end < sorted.size() && 2 * sum > sorted[end]->objects.size())
    sum += sorted[end++]->objects.size();
  return {sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(end)};
}

int fsyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = ::fsync(fd);
  ::close(fd);
  return r;
}

// Writes a pack of `objects` (blobs named by the trees among them, so that versions of one
// document go together for the deltas), flushes it and moves it into objects/pack; its name.
errors::Result<std::string> writePack(HistoryState& s, git_repository* repo,
                                      const std::vector<git_oid>& objects) {
  git_packbuilder* raw = nullptr;
  if (git_packbuilder_new(&raw, repo) != 0) return errors::Fail(gitError("pack"));
  PackBuilderPtr pb(raw);
  git_odb* odbRaw = nullptr;
  if (git_repository_odb(&odbRaw, repo) != 0) return errors::Fail(gitError("open objects"));
  OdbPtr odb(odbRaw);
  std::unordered_map<git_oid, std::string, OidHash, OidEq> names;
  for (const git_oid& id : objects) {
    std::size_t len = 0;
    git_object_t type;
    if (git_odb_read_header(&len, &type, odb.get(), &id) != 0 || type != GIT_OBJECT_TREE) continue;
    git_tree* t = nullptr;
    if (git_tree_lookup(&t, repo, &id) != 0) continue;
    TreePtr tree(t);
    for (std::size_t i = 0, n = git_tree_entrycount(t); i < n; ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(t, i);
      if (git_tree_entry_type(e) == GIT_OBJECT_BLOB)
        names.emplace(*git_tree_entry_id(e), git_tree_entry_name(e));
    }
  }
  for (const git_oid& id : objects) {
    auto it = names.find(id);
    if (git_packbuilder_insert(pb.get(), &id, it == names.end() ? nullptr : it->second.c_str()) !=
        0) {
      return errors::Fail(gitError("pack " + hexOf(id)));
    }
  }
  const std::string staging = files::Join(s.dir, std::string(kPackStaging));
  if (auto r = files::MkdirAll(staging, kDirPerm); !r)
    return errors::Fail(errors::Prefix("storage: history: pack", r.error()));
  std::string tmpl = files::Join(staging, "pack-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return errors::Fail(
        errors::Prefix("storage: history: pack", errors::FromErrno(errno, "mkdtemp", tmpl)));
  }
  const std::string tmp = tmpl;
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() {
      if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
          if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            ::unlink(files::Join(dir, e->d_name).c_str());
          }
        }
        ::closedir(d);
      }
      ::rmdir(dir.c_str());
    }
  } cleanup{tmp};
  if (git_packbuilder_write(pb.get(), tmp.c_str(), 0444, nullptr, nullptr) != 0) {
    return errors::Fail(gitError("write pack"));
  }
  std::string name;
  if (DIR* d = ::opendir(tmp.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n.starts_with("pack-") && n.ends_with(".pack"))
        name = std::string(n.substr(0, n.size() - 5));
    }
    ::closedir(d);
  }
  if (name.empty()) return errors::Fail(errors::Error("storage: history: pack: no pack written"));
  const std::string packDir = files::Join(s.dir, "objects/pack");
  if (auto r = files::MkdirAll(packDir, kDirPerm); !r)
    return errors::Fail(errors::Prefix("storage: history: pack", r.error()));
  // The pack, then its index: readers find packs by their index.
  for (const char* ext : {".pack", ".idx"}) {
    const std::string from = files::Join(tmp, name + ext);
    const std::string to = files::Join(packDir, name + ext);
    if (fsyncPath(from) != 0 || ::rename(from.c_str(), to.c_str()) != 0) {
      return errors::Fail(
          errors::Prefix("storage: history: pack", errors::FromErrno(errno, "move", from)));
    }
  }
  if (auto r = syncDir(packDir); !r)
    return errors::Fail(errors::Prefix("storage: history: pack", r.error()));
  return name;
}

// The backup's look at the packing: odd while files are being removed.
std::uint64_t readCounter(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t n = 0;
  in >> n;
  return n;
}

void writeCounter(const std::string& path, std::uint64_t n) {
  if (auto r = writeFileAtomic(path, std::to_string(n) + "\n", kFilePerm); !r) {
    log::Default()->Warn("history: packing counter not written", {{"error", r.error()}});
  }
}

// Runs `remove` with the counter odd.
template <typename F>
void removing(HistoryState& s, F remove) {
  const std::string path = files::Join(s.dir, std::string(kPackingName));
  std::uint64_t n = readCounter(path);
  n += n % 2 == 0 ? 1 : 2;
  writeCounter(path, n);
  remove();
  writeCounter(path, n + 1);
}

std::optional<git_oid> readDurable(const std::string& dir) {
  std::ifstream in(files::Join(dir, std::string(kDurableName)));
  std::string hex;
  in >> hex;
  git_oid id;
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, hex.c_str()) != 0) return std::nullopt;
  return id;
}

}  // namespace

errors::Result<PackStats> packNow(HistoryState& s, bool wait) {
  PackStats stats;
  auto packLock = wait ? s.lock.Lock(kPackLockByte) : s.lock.TryLock(kPackLockByte);
  if (!packLock) return errors::Fail(errors::Prefix("storage: history: lock", packLock.error()));
  if (*packLock < 0) return stats;  // another process packs
  struct Unlock {
    HistoryState& s;
    int fd;
    ~Unlock() { s.lock.Unlock(fd, kPackLockByte); }
  } unlock{s, *packLock};
  auto repo = repoOf(s);
  if (!repo) return errors::Fail(repo.error());
  // The branch first: its objects were all written before it moved there, so each is in a
  // pack already or among the loose objects listed next.
  auto tip = readBranch(repo->get());
  if (!tip) return errors::Fail(tip.error());
  const std::vector<LooseObject> loose = listLoose(s.dir);
  std::optional<std::string> made;
  if (!loose.empty()) {
    std::vector<git_oid> ids;
    ids.reserve(loose.size());
    for (const LooseObject& o : loose) ids.push_back(o.id);
    auto name = writePack(s, repo->get(), ids);
    if (!name) return errors::Fail(name.error());
    made = *name;
    stats.packed = loose.size();
  }
  if (*tip) {
    const auto durable = readDurable(s.dir);
    if (!durable || !sameOid(*durable, **tip)) {
      if (auto r = writeFileAtomic(files::Join(s.dir, std::string(kDurableName)),
                                   hexOf(**tip) + "\n", kFilePerm);
          !r) {
        return errors::Fail(errors::Prefix("storage: history: pack", r.error()));
      }
    }
  }
  if (!loose.empty()) {
    removing(s, [&] {
      for (const LooseObject& o : loose) ::unlink(o.path.c_str());
    });
    // The directories it emptied go too (a write that finds its directory gone makes it again).
    std::unordered_set<std::string> dirs;
    for (const LooseObject& o : loose) dirs.insert(files::Dir(o.path));
    for (const std::string& d : dirs) ::rmdir(d.c_str());
  }
  // Merge packs where there are too many small ones.
  const std::vector<Pack> packs = listPacks(s.dir);
  const std::vector<const Pack*> merge = packsToMerge(packs);
  stats.packs = packs.size();
  if (!merge.empty()) {
    std::vector<git_oid> ids;
    OidSet seen;
    for (const Pack* p : merge) {
      for (const git_oid& id : p->objects) {
        if (seen.insert(id).second) ids.push_back(id);
      }
    }
    auto name = writePack(s, repo->get(), ids);
    if (!name) return errors::Fail(name.error());
    const std::string packDir = files::Join(s.dir, "objects/pack");
    removing(s, [&] {
      for (const Pack* p : merge) {
        if (p->name == *name) continue;
        ::unlink(files::Join(packDir, p->name + ".idx").c_str());
        ::unlink(files::Join(packDir, p->name + ".pack").c_str());
      }
    });
    stats.merged = merge.size();
    stats.packs = listPacks(s.dir).size();
  }
  return stats;
}

void packLoop(HistoryState& s) {
  std::unique_lock lock(s.packMu);
  while (!s.stop) {
    s.packCv.wait_for(lock, std::chrono::milliseconds(500));
    if (s.stop) break;
    const bool due = s.loose >= kPackAfterObjects ||
                     (s.dirty && std::chrono::steady_clock::now() - s.lastCommit >= kPackAfterIdle);
    if (!due) continue;
    s.loose = 0;
    s.dirty = false;
    lock.unlock();
    if (auto r = packNow(s, false); !r)
      log::Default()->Warn("history: packing failed", {{"error", r.error()}});
    lock.lock();
  }
}

namespace {

// Whether every object the tree `id` reaches is there; `seen` holds objects found already.
bool treeComplete(git_repository* repo, git_odb* odb, const git_oid& id, OidSet& seen) {
  if (seen.contains(id)) return true;
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, repo, &id) != 0) return false;
  TreePtr tree(t);
  for (std::size_t i = 0, n = git_tree_entrycount(t); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(t, i);
    const git_oid& eid = *git_tree_entry_id(e);
    if (git_tree_entry_type(e) == GIT_OBJECT_TREE) {
      if (!treeComplete(repo, odb, eid, seen)) return false;
    } else if (!seen.contains(eid)) {
      if (git_odb_exists(odb, &eid) == 0) return false;
      seen.insert(eid);
    }
  }
  seen.insert(id);
  return true;
}

}  // namespace

errors::Result<void> repairAfterCrash(HistoryState& s, git_repository* repo) {
  git_odb* odbRaw = nullptr;
  if (git_repository_odb(&odbRaw, repo) != 0) return errors::Fail(gitError("open objects"));
  OdbPtr odb(odbRaw);
  // Loose objects are written whole under another name and renamed: one that does not read
  // back is what a crash of the machine left of a write that had not reached the disk.
  std::size_t damaged = 0;
  for (const LooseObject& o : listLoose(s.dir)) {
    git_odb_object* obj = nullptr;
    const int rc = git_odb_read(&obj, odb.get(), &o.id);
    if (rc == 0) {
      git_odb_object_free(obj);
      continue;
    }
    if (rc == GIT_ENOTFOUND) continue;  // packed and removed meanwhile
    if (::unlink(o.path.c_str()) == 0) ++damaged;
  }
  if (damaged > 0) {
    git_odb_refresh(odb.get());
    log::Default()->Warn("history: damaged objects removed", {{"count", damaged}});
  }
  const auto durable = readDurable(s.dir);
  auto tip = readBranch(repo);
  bool broken = !tip;
  if (tip && *tip) {
    // From the branch back to the durable commit, whose objects are all in flushed packs.
    OidSet seen;
    git_oid at = **tip;
    for (;;) {
      if (durable && sameOid(at, *durable)) break;
      git_commit* c = nullptr;
      if (git_commit_lookup(&c, repo, &at) != 0) {
        broken = true;
        break;
      }
      CommitPtr commit(c);
      if (!treeComplete(repo, odb.get(), *git_commit_tree_id(c), seen)) {
        broken = true;
        break;
      }
      if (git_commit_parentcount(c) == 0) break;
      at = *git_commit_parent_id(c, 0);
    }
  }
  if (!broken) return {};
  const std::string ref = files::Join(s.dir, kBranchRef);
  if (durable && git_odb_exists(odb.get(), &*durable) != 0) {
    if (auto r = moveBranch(s, &*durable); !r) return r;
    log::Default()->Warn(
        "history: the branch was put back after a crash; the newest revisions were lost",
        {{"revision", hexOf(*durable)}});
    return {};
  }
  // Nothing durable to go back to: the history starts again from the documents.
  ::unlink(ref.c_str());
  log::Default()->Warn("history: the branch was lost in a crash; the documents are imported again");
  return {};
}

}  // namespace pellor::storage::internal
