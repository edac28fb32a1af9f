#include "vexal/startup.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace vexal {
namespace {

TEST(RelativeFileOfTest, Table) {
  const struct {
    std::optional<std::string> executable;
    std::string want;
  } cases[] = {
      {"/opt/bin/updater", "/opt/bin/vexal.ini"},
      {"/opt/bin/vexal", "/opt/bin/vexal.ini"},
      {"/updater", "/vexal.ini"},
      {"//updater", "/vexal.ini"},
      {std::nullopt, "vexal.ini"},
      // Lexical cleaning of the directory part.
      {"a//b/./c/../d/x", "a/b/d/vexal.ini"},
      {"/a//b/./c/../d/x", "/a/b/d/vexal.ini"},
      {"/opt/bin//updater", "/opt/bin/vexal.ini"},
      {"/opt/./bin/./updater", "/opt/bin/vexal.ini"},
      {"/opt/bin/../updater", "/opt/vexal.ini"},
      {"/opt/../../../updater", "/vexal.ini"},
      {"/../updater", "/vexal.ini"},
      {"/opt/bin./..x/updater", "/opt/bin./..x/vexal.ini"},
      {"/a b/ü/updater", "/a b/ü/vexal.ini"},
      // Only the last element is replaced; a "." or ".." there is a name.
      {"/opt/bin/.", "/opt/bin/vexal.ini"},
      {"/opt/bin/..", "/opt/bin/vexal.ini"},
      {"/opt/bin/", "/opt/bin/vexal.ini"},
      // Relative paths stay relative.
      {"updater", "./vexal.ini"},
      {"", "./vexal.ini"},
      {"./updater", "./vexal.ini"},
      {"bin/updater", "bin/vexal.ini"},
      {"../updater", "../vexal.ini"},
      {"../../bin/updater", "../../bin/vexal.ini"},
      {"a/../../updater", "../vexal.ini"},
      {"a/b/../../updater", "./vexal.ini"},
      {"./../a/updater", "../a/vexal.ini"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelativeFileOf(c.executable, "vexal.ini"), c.want)
        << "executable: " << c.executable.value_or("(unavailable)");
  }
}

// The running test executable is a regular file; its directory is absolute
// and the file name is appended after one "/".
TEST(RelativeFileTest, BesideThisExecutable) {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  ASSERT_GT(n, 0);
  const std::string self(buffer, static_cast<size_t>(n));
  EXPECT_EQ(RelativeFile("x.ini"), self.substr(0, self.rfind('/')) + "/x.ini");
}

// The process, every thread of it, is not dumpable afterwards.
TEST(MakeNotDumpableTest, NoThreadIsDumpable) {
  ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  EXPECT_TRUE(MakeNotDumpable());
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  int in_thread = -1;
  std::thread([&] { in_thread = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); }).join();
  EXPECT_EQ(in_thread, 0);
}

TEST(SecretFileWarningTest, ReadBitsOfGroupAndOthers) {
  const std::string line =
      "警告：配置文件/etc/vexal/vexal.ini可被其他用户读取，其中的密钥可能泄露\n";
  const struct {
    unsigned mode;
    bool warned;          // when the file's group is another's
    bool warned_own;      // when it is the program's own group
  } cases[] = {
      {0100644, true, true},   {0100640, true, false},  {0100604, true, true},
      {0100660, true, false},  {0100444, true, true},   {0100755, true, true},
      {0100600, false, false}, {0100400, false, false}, {0100700, false, false},
      {0100000, false, false}, {0100622, false, false}, {0100611, false, false},
      {0100200, false, false}, {0104600, false, false}, {0102640, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(SecretFileWarning("/etc/vexal/vexal.ini", c.mode, false), c.warned ? line : "");
    EXPECT_EQ(SecretFileWarning("/etc/vexal/vexal.ini", c.mode, true),
              c.warned_own ? line : "");
  }
  // The path as it was given.
  EXPECT_EQ(SecretFileWarning("vexal.ini", 0100644, true),
            "警告：配置文件vexal.ini可被其他用户读取，其中的密钥可能泄露\n");
}

TEST(SecretFileWarningTest, TheFileAsItIs) {
  char pattern[] = "/tmp/vexal_startup.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string file = dir + "/vexal.ini";
  std::ofstream(file) << "[common]\nid = 1\ntoken = t\n";
  const std::string link = dir + "/link.ini";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(SecretFileWarning(file),
            "警告：配置文件" + file + "可被其他用户读取，其中的密钥可能泄露\n");
  // Through a symbolic link, the mode of the file it names.
  EXPECT_EQ(SecretFileWarning(link),
            "警告：配置文件" + link + "可被其他用户读取，其中的密钥可能泄露\n");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(SecretFileWarning(file), "");
  EXPECT_EQ(SecretFileWarning(link), "");
  EXPECT_EQ(SecretFileWarning(dir + "/missing.ini"), "");

  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace vexal
