#include "support/firmware_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace orvane::test {

std::filesystem::path tests_dir() {
  return ORVANE_TESTS_DIR;
}

std::filesystem::path source_root() {
  return ORVANE_SOURCE_ROOT_FOR_TESTS;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void write_executable(const std::filesystem::path& file, std::string_view content) {
  write_file(file, content);
  if (::chmod(file.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + file.string());
}

std::string samd_image(std::uint32_t stack_pointer, std::size_t size) {
  std::string img(size < 4 ? 4 : size, '\xff');
  for (int i = 0; i < 4; ++i) img[i] = static_cast<char>((stack_pointer >> (8 * i)) & 0xff);
  return img;
}

}  // namespace orvane::test
