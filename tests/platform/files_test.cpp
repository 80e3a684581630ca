// The file opens of the platform layer: append-only, not inherited, unique names.
#include "platform/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "support/firmware_fixture.h"

namespace orvane {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OpenAppendFile, AppendsAndIsNotInherited) {
  TempDir d;
  test::write_file(d / "log.txt", "old\n");
  std::FILE* f = open_append_file(d / "log.txt");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC);
  std::fputs("new\n", f);
  std::fclose(f);
  EXPECT_EQ(read_all(d / "log.txt"), "old\nnew\n");

  try {
    open_append_file(d / "missing" / "log.txt");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("missing/log.txt"));
  }
}

TEST(CreateUniqueFile, NewEmptyFilesUnderDistinctNames) {
  TempDir d;
  std::set<std::filesystem::path> seen;
  for (int i = 0; i < 3; ++i) {
    const auto p = create_unique_file(d.path(), "tmp", ".zip");
    EXPECT_EQ(p.parent_path(), d.path());
    EXPECT_TRUE(p.filename().string().starts_with("tmp"));
    EXPECT_EQ(p.extension(), ".zip");
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_THROW(create_unique_file(d / "missing", "tmp", ".zip"), std::system_error);
}

}  // namespace
}  // namespace orvane
