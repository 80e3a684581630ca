#include "support/standin_exe.h"

#include <fstream>
#include <stdexcept>

namespace orvane::test {

std::filesystem::path make_standin(const std::filesystem::path& dir, const std::string& name,
                                   const std::vector<std::string>& steps) {
#ifdef ORVANE_STANDIN
  const auto exe = dir / (name + ".exe");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(ORVANE_STANDIN, exe,
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream side(dir / (name + ".steps"), std::ios::binary | std::ios::trunc);
  for (const auto& step : steps) {
    std::string line;
    for (const char c : step)
      line += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\\' ? "\\\\" : std::string(1, c);
    side << line << '\n';
  }
  if (!side) throw std::runtime_error("cannot write the steps of " + exe.string());
  return exe;
#else
  (void)steps;
  throw std::runtime_error("no stand-in program in this build for " + (dir / name).string());
#endif
}

}  // namespace orvane::test
