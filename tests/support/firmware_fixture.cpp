#include "support/firmware_fixture.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/files.h"

namespace orvane::test {

std::filesystem::path tests_dir() {
  // ORVANE_TESTS_DIR is a macro given to this file's compilation, and the path is whatever it
  // expands to.
  return ORVANE_TESTS_DIR;
}

std::filesystem::path source_root() {
  return ORVANE_SOURCE_ROOT_FOR_TESTS;
}

TempDir::TempDir() {
  // A unique name taken by a file of its own, then made a folder under the same name.
  const auto base = std::filesystem::temp_directory_path();
  // Removing the file frees the name, so another process could take it before create_directory
  // runs; a false or failed create just tries a fresh name, up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto name = create_unique_file(base, "orvane-test-", "");
    std::filesystem::remove(name);
    std::error_code ec;
    if (std::filesystem::create_directory(name, ec)) {
      path_ = name;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing; a folder that cannot be removed is
  // left behind.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  // Binary and truncating, so the file ends up holding exactly `content`, with no newline
  // translation.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  // A missing file leaves `in` unopened, so the loop never runs and the result is empty.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_executable(const std::filesystem::path& file, std::string_view content) {
  write_file(file, content);
  std::error_code ec;
  std::filesystem::permissions(
      file,
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
          std::filesystem::perms::others_exec,
      ec);
  if (ec) throw std::runtime_error("cannot chmod " + file.string());
}

std::string samd_image(std::uint32_t stack_pointer, std::size_t size) {
  // Sizes below 4 become 4 so the stack pointer always fits; e.g. 0x20008000 gives the bytes 00 80
  // 00 20, then 0xff filler.
  std::string img(size < 4 ? 4 : size, '\xff');
  for (int i = 0; i < 4; ++i) img[i] = static_cast<char>((stack_pointer >> (8 * i)) & 0xff);
  return img;
}

}  // namespace orvane::test
