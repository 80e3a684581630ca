#include "support/standin_exe.h"

#include <fstream>
#include <stdexcept>

namespace orvane::test {

std::filesystem::path make_standin(const std::filesystem::path& dir, const std::string& name,
                                   const std::vector<std::string>& steps,
                                   const std::string& variant) {
#ifdef ORVANE_STANDIN
  const auto exe = dir / (name + ".exe");
  std::filesystem::create_directories(dir);
  // Copied once: new steps go to the side file, as an earlier copy may still be ending.
  if (!std::filesystem::exists(exe)) std::filesystem::copy_file(ORVANE_STANDIN, exe);
  // e.g. name "tool" with variant "-i" gives tool.-i.steps, and no variant gives tool.steps.
  const std::string side_name = name + (variant.empty() ? "" : "." + variant) + ".steps";
  std::ofstream side(dir / side_name, std::ios::binary | std::ios::trunc);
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
  (void)variant;
  throw std::runtime_error("no stand-in program in this build for " + (dir / name).string());
#endif
}

}  // namespace orvane::test
