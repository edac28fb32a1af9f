#include "vexal/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace vexal
