#pragma once
// Real temporary folders for tests that read firmware folders, and small synthetic images.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

// A fresh, unique folder under the system's temporary folder, removed with its content at the
// end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The tests folder and the source tree (kept out of every other test's compile flags, so the
// same test objects serve any checkout).
std::filesystem::path tests_dir();
std::filesystem::path source_root();

// Writes `content` to `file`, creating its parent folders.
void write_file(const std::filesystem::path& file, std::string_view content = "x");
// The same, then made executable (for stand-in tools and scripts).
void write_executable(const std::filesystem::path& file, std::string_view content);
// The lines of `file` (a stand-in's record of its calls); none when it does not exist yet.
std::vector<std::string> read_lines(const std::filesystem::path& file);

// A small SAMD application image: the given initial stack pointer (little-endian), then filler.
std::string samd_image(std::uint32_t stack_pointer = 0x20008000, std::size_t size = 1024);

}  // namespace orvane::test
