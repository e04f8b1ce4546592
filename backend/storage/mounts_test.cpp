/*
 * Tests the mount lookup against fixed text instead of the machine's real mounts. One test gives
 * mountOf a table directly, one builds a small proc tree in a temporary directory and runs
 * FindGlusterMount over it, and one checks how option values are judged. The first two share
 * kMountinfo, whose lines cover nesting, an escaped blank and two mounts at one place.
 */
#include "storage/mounts.hpp"

#include <string>

#include <gtest/gtest.h>

#include "storage/storage_testing.hpp"

namespace pellor::storage {
namespace {

using testing::TempDir;
using testing::WriteFile;

// What a machine with the data root on a GlusterFS volume lists (the glusterfs line as FUSE
// writes it: the client's own options are not there).
constexpr std::string_view kMountinfo =
    "22 1 253:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    "30 22 0:26 / /srv rw,nosuid shared:9 - tmpfs tmpfs rw,size=1024k\n"
    "61 30 0:45 / /srv/pellor rw,relatime shared:40 - fuse.glusterfs 10.0.0.1:/docs "
    "rw,user_id=0,group_id=0,default_permissions,allow_other,max_read=131072\n"
    "62 22 0:46 / /mnt/my\\040data rw,relatime - fuse.glusterfs h:/v rw,user_id=0\n"
    "63 22 0:47 / /mnt/over rw - fuse.glusterfs h:/v rw\n"
    "64 22 0:48 / /mnt/over rw - ext4 /dev/vdb rw\n";

TEST(Mounts, MountOfFindsTheDeepestLatestMount) {
  struct Case {
    std::string_view path, mount, type;
  };
  const Case cases[] = {
      {"/srv/pellor/data", "/srv/pellor", "fuse.glusterfs"},
      {"/srv/pellor", "/srv/pellor", "fuse.glusterfs"},
      {"/srv/pellorx", "/srv", "tmpfs"},  // a longer name is not inside the mount
      {"/srv", "/srv", "tmpfs"},
      {"/var/lib/pellor", "/", "ext4"},
      {"/mnt/my data/root", "/mnt/my data", "fuse.glusterfs"},  // \040 in the table
      {"/mnt/over/data", "/mnt/over", "ext4"},                  // mounted over the volume later
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = internal::mountOf(kMountinfo, c.path);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->mount_point, c.mount);
    EXPECT_EQ(m->fs_type, c.type);
  }
  EXPECT_EQ(internal::mountOf(kMountinfo, "/srv/pellor/x")->source, "10.0.0.1:/docs");
  EXPECT_FALSE(internal::mountOf("", "/srv").has_value());
  // With two fields, the search for the dash, which starts at index 6, finds none and the line is
  // skipped.
  EXPECT_FALSE(internal::mountOf("broken line\n", "/srv").has_value());
}

// The client's command line as mount.glusterfs starts it, and as an operator may.
TEST(Mounts, FindGlusterMountReadsTheClientsOptions) {
  TempDir proc;
  WriteFile(proc.path() + "/self/mountinfo", std::string(kMountinfo));
  // The explicit length of 11 keeps the NUL after the ten characters of "/sbin/init", which a
  // plain C string would lose.
  WriteFile(proc.path() + "/1/cmdline", std::string("/sbin/init\0", 11));
  // Ends each argument with a NUL, the form in which /proc shows a command line.
  auto cmdline = [](std::initializer_list<std::string_view> args) {
    std::string s;
    for (auto a : args) (s += a) += '\0';
    return s;
  };
  WriteFile(proc.path() + "/812/cmdline",
            cmdline({"/usr/sbin/glusterfs", "--attribute-timeout=0", "--entry-timeout=0",
                     "--process-name", "fuse", "--volfile-server=10.0.0.1", "--volfile-id=/docs",
                     "/srv/pellor"}));
  // The mount point has a real blank here but \040 in the table; they match because the table's is
  // unescaped first.
  WriteFile(proc.path() + "/813/cmdline",
            cmdline({"/usr/sbin/glusterfs", "--process-name", "fuse", "--volfile-server=h",
                     "--volfile-id=/v", "/mnt/my data"}));
  // The base name must equal "glusterfs" in full, so this process is not taken for a client.
  WriteFile(proc.path() + "/900/cmdline", cmdline({"glusterfsd", "-s", "h", "/srv"}));

  auto good = FindGlusterMount("/srv/pellor/data", proc.path());
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->mount_point, "/srv/pellor");
  EXPECT_EQ(good->source, "10.0.0.1:/docs");
  ASSERT_TRUE(good->options.has_value());
  EXPECT_EQ(good->options->at("process-name"), "fuse");  // "--name value" form
  EXPECT_EQ(GlusterCachingProblems(*good->options), "") << "negative-timeout defaults to 0";

  // This client's command line gives no timeout, so the defaults are reported.
  auto cached = FindGlusterMount("/mnt/my data/root", proc.path());
  ASSERT_TRUE(cached.has_value() && cached->options.has_value());
  EXPECT_EQ(GlusterCachingProblems(*cached->options), "entry-timeout=1,attribute-timeout=1");

  // If the path does not exist, Clean turns it into "/mnt/over/data", where the later ext4 line
  // wins.
  auto unseen = FindGlusterMount("/mnt/over/../over/data", proc.path());
  EXPECT_FALSE(unseen.has_value()) << "ext4 over the volume";
  WriteFile(proc.path() + "/self/mountinfo", "70 22 0:50 / /data rw - fuse.glusterfs h:/v rw\n");
  // No command line above ends in "/data", so the mount is found but its options stay unset. An
  // empty map would instead mean a client running on defaults.
  auto hidden = FindGlusterMount("/data", proc.path());
  ASSERT_TRUE(hidden.has_value());
  EXPECT_FALSE(hidden->options.has_value()) << "no client process serves /data here";
  EXPECT_FALSE(FindGlusterMount("/data", proc.path() + "/missing").has_value());
}

TEST(Mounts, GlusterCachingProblems) {
  struct Case {
    std::map<std::string, std::string> options;
    std::string_view want;
  };
  // In the last case neither "" nor "0s" is a complete number, so both count as problems and are
  // reported as given, while the absent negative-timeout passes by its default.
  const Case cases[] = {
      {{}, "entry-timeout=1,attribute-timeout=1"},
      {{{"entry-timeout", "0"}, {"attribute-timeout", "0"}, {"negative-timeout", "0"}}, ""},
      {{{"entry-timeout", "0.0"}, {"attribute-timeout", "0"}}, ""},
      {{{"entry-timeout", "0"}, {"attribute-timeout", "0"}, {"negative-timeout", "10"}},
       "negative-timeout=10"},
      {{{"entry-timeout", ""}, {"attribute-timeout", "0s"}}, "entry-timeout=,attribute-timeout=0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GlusterCachingProblems(c.options), c.want);
  }
}

}  // namespace
}  // namespace pellor::storage
