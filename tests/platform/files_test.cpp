// The file opens of the platform layer: append-only, not inherited, unique names.
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "support/firmware_fixture.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace orvane {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

// Reads the file in binary mode, so line ends come back byte for byte as they were written.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file must be opened for appending, not truncated, and its descriptor must not pass to child
// processes. On Windows the handle lacks HANDLE_FLAG_INHERIT; elsewhere the descriptor carries
// FD_CLOEXEC.
TEST(OpenAppendFile, AppendsAndIsNotInherited) {
  TempDir d;
  test::write_file(d / "log.txt", "old\n");
  std::FILE* f = open_append_file(d / "log.txt");
  ASSERT_NE(f, nullptr);
#ifdef _WIN32
  DWORD flags = 0;
  ASSERT_TRUE(
      ::GetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f))), &flags));
  EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);
#else
  EXPECT_TRUE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC);
#endif
  std::fputs("new\n", f);
  std::fclose(f);
  // "old\n" still comes first, which shows the open appended instead of truncating.
  EXPECT_EQ(read_all(d / "log.txt"), "old\nnew\n");

  // A missing parent folder is not created: the open throws std::system_error, and its message
  // names the path, built with the platform's own separator.
  try {
    open_append_file(d / "missing" / "log.txt");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr((std::filesystem::path("missing") / "log.txt").string()));
  }
}

// Three calls with the same prefix and extension each give an empty file directly in the given
// folder, all under different names. A missing folder throws instead of being created.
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
