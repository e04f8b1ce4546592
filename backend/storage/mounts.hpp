// The filesystem under the data root, as far as start-up needs to know it: whether it is a
// GlusterFS volume mounted through FUSE, and with which caching options.
//
//   if (auto m = storage::FindGlusterMount(eng->Root())) {
//     if (m->options && !storage::GlusterCachingProblems(*m->options).empty()) warn(...);
//   }
//
// Several pellor processes sharing a data root over GlusterFS need every client to ask the
// servers afresh for names and attributes (entry-timeout=0, attribute-timeout=0,
// negative-timeout=0): with the default one-second caches a client acts on comments files
// and documents that another machine has already replaced (changes fail with "stale file
// handle", reads miss the other machine's writes), locks or not. FUSE does not put these options
// into /proc/self/mountinfo; they are on the command line of the glusterfs process that serves the
// mount, which is read when this process can see it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellor::storage {

struct GlusterMount {
  std::string mount_point;  // where the volume is mounted, as /proc/self/mountinfo names it
  std::string source;       // "host:/volume"
  // The client's options ("entry-timeout" -> "0", ...) from the command line of the glusterfs
  // process serving the mount; nothing when no such process is visible (another PID
  // namespace, a container given the mount by its host).
  std::optional<std::map<std::string, std::string>> options;
};

// The options the tested set-up mounts with.
inline constexpr std::string_view kGlusterMountOptions =
    "entry-timeout=0,attribute-timeout=0,negative-timeout=0";

// The GlusterFS FUSE mount holding `path` (made canonical first), if that is what holds it.
// `proc` is the proc filesystem to read (tests give a fixture).
std::optional<GlusterMount> FindGlusterMount(const std::string& path,
                                             const std::string& proc = "/proc");

// The caching options among kGlusterMountOptions that `options` leaves other than 0 (an
// option not given has glusterfs's default: one second for entries and attributes, none
// for negative entries), as "name=value" joined by commas; empty when all are 0.
std::string GlusterCachingProblems(const std::map<std::string, std::string>& options);

namespace internal {
// The mount that holds the canonical `path` in the text of a mountinfo file: its mount point,
// filesystem type and source; nothing when no line covers it.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
};
std::optional<MountEntry> mountOf(std::string_view mountinfo, std::string_view path);
}  // namespace internal

}  // namespace pellor::storage
