/*
 * Finds out whether a path lies on a GlusterFS FUSE mount and which of its client's caches are on.
 * FindGlusterMount resolves the path, has mountOf pick its line of the mount table, and for a
 * GlusterFS mount lets clientOptions search the process list for the client serving that mount
 * point. A caller passes the options found to GlusterCachingProblems, which fills in defaults,
 * since an option not given still has an effect.
 */
#include "storage/mounts.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <dirent.h>

#include "storage/files.hpp"

namespace pellor::storage {
namespace {

constexpr std::string_view kGlusterFsType = "fuse.glusterfs";
constexpr std::string_view kGlusterClient = "glusterfs";

struct CachingOption {
  std::string_view name;
  std::string_view fallback;  // glusterfs's default
};
constexpr CachingOption kCachingOptions[] = {
    {"entry-timeout", "1"},
    {"attribute-timeout", "1"},
    {"negative-timeout", "0"},
};

// Undoes the octal escapes of mountinfo paths (\040 for a blank, \011, \012, \134).
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view d = s.substr(i + 1, 3);
      // The first digit stops at 3 so that the value fits a byte (\377 is 255). \040 gives 0*64 +
      // 4*8 + 0 = 32, a blank; a backslash without three such digits stays as it is.
      if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
        out.push_back(static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Whether `mount` is `path` or one of its parents.
bool covers(std::string_view mount, std::string_view path) {
  // Needs its own case: in "/srv" the character after the prefix "/" is 's', not a separator.
  if (mount == "/") return true;
  if (!path.starts_with(mount)) return false;
  return path.size() == mount.size() || path[mount.size()] == '/';
}

// The options of the glusterfs process whose command line ends with `mountPoint`, if one
// is visible under `proc`.
std::optional<std::map<std::string, std::string>> clientOptions(const std::string& proc,
                                                                const std::string& mountPoint) {
  DIR* d = ::opendir(proc.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<std::map<std::string, std::string>> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto cmdline = files::ReadFile(proc + "/" + std::string(pid) + "/cmdline");
    // A process may have ended since readdir, and kernel threads have an empty command line;
    // neither ends the search. Text that is not empty also ensures that argv.front() exists.
    if (!cmdline || cmdline->empty()) continue;
    std::vector<std::string> argv;
    for (std::size_t i = 0; i < cmdline->size();) {
      std::size_t end = cmdline->find('\0', i);
      if (end == std::string::npos) end = cmdline->size();
      argv.push_back(cmdline->substr(i, end - i));
      i = end + 1;
    }
    const std::string& arg0 = argv.front();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is taken whole.
    const std::string_view base = std::string_view(arg0).substr(arg0.rfind('/') + 1);
    if (base != kGlusterClient || argv.size() < 2 || files::Clean(argv.back()) != mountPoint)
      continue;
    std::map<std::string, std::string> options;
    // The last argument is the mount point, so it is neither read as an option nor taken as a
    // value: in "glusterfs --x /mnt" the option "x" gets an empty value.
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
      std::string_view a = argv[i];
      if (!a.starts_with("--")) continue;
      a.remove_prefix(2);
      const std::size_t eq = a.find('=');
      if (eq != std::string_view::npos) {
        options[std::string(a.substr(0, eq))] = std::string(a.substr(eq + 1));
      } else if (i + 2 < argv.size() && !argv[i + 1].starts_with("-")) {
        options[std::string(a)] = argv[++i];  // "--entry-timeout 0"
      } else {
        options[std::string(a)] = "";
      }
    }
    found = std::move(options);
    break;
  }
  ::closedir(d);
  return found;
}

bool isZero(std::string_view v) {
  // For an empty text strtod returns 0 with `end` at the terminator, which would pass the test
  // below.
  if (v.empty()) return false;
  const std::string s(v);
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  return errno == 0 && end != nullptr && *end == '\0' && d == 0;
}

}  // namespace

namespace internal {

std::optional<MountEntry> mountOf(std::string_view mountinfo, std::string_view path) {
  std::optional<MountEntry> best;
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    std::size_t nl = mountinfo.find('\n', pos);
    if (nl == std::string_view::npos) nl = mountinfo.size();
    const auto f = fields(mountinfo.substr(pos, nl - pos));
    pos = nl + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The number of optional fields varies, so type and source are located by the "-" that ends
    // them; a line with no dash or too little after it is skipped.
    if (dash + 2 >= f.size()) continue;
    MountEntry m{unescape(f[4]), std::string(f[dash + 1]), unescape(f[dash + 2])};
    // Later lines mount over earlier ones at the same place; a deeper mount point wins.
    if (covers(m.mount_point, path) &&
        (!best || m.mount_point.size() >= best->mount_point.size())) {
      best = std::move(m);
    }
  }
  return best;
}

}  // namespace internal

std::optional<GlusterMount> FindGlusterMount(const std::string& path, const std::string& proc) {
  char resolved[PATH_MAX];
  // The table lists resolved paths, so links must be followed first. realpath fails for a path
  // that does not exist, and then just the text is cleaned.
  const std::string canonical =
      ::realpath(path.c_str(), resolved) != nullptr ? resolved : files::Clean(path);
  auto table = files::ReadFile(proc + "/self/mountinfo");
  if (!table) return std::nullopt;
  auto m = internal::mountOf(*table, canonical);
  if (!m || m->fs_type != kGlusterFsType) return std::nullopt;
  GlusterMount out{m->mount_point, m->source, clientOptions(proc, m->mount_point)};
  return out;
}

std::string GlusterCachingProblems(const std::map<std::string, std::string>& options) {
  std::string out;
  for (const CachingOption& o : kCachingOptions) {
    const auto it = options.find(std::string(o.name));
    // With an empty map this yields "entry-timeout=1,attribute-timeout=1": two defaults are "1",
    // while negative-timeout's "0" is passed over.
    const std::string_view value = it != options.end() ? std::string_view(it->second) : o.fallback;
    if (isZero(value)) continue;
    if (!out.empty()) out += ",";
    out += std::string(o.name) + "=" + std::string(value);
  }
  return out;
}

}  // namespace pellor::storage
