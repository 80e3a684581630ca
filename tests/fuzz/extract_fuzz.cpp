// The archive extraction on arbitrary bytes: it may refuse, never crash, and never writes
// outside its destination folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/downloads.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path work = [] {
    std::string tmpl = (fs::temp_directory_path() / "orvane-extract-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  const fs::path zip = work / "in.zip";
  const fs::path out = work / "out";
  {
    std::ofstream f(zip, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    orvane::safe_extract(zip, out);
  } catch (const std::exception&) {
  }
  // Only the archive and the destination folder may exist in the work folder.
  for (const auto& e : fs::directory_iterator(work))
    if (e.path() != zip && e.path() != out) std::abort();
  fs::remove_all(out);
  return 0;
}
