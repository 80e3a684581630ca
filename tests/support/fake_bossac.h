#pragma once
// The stand-in bossac of the update engine's tests, set by the words of fixtures/fake_bossac.sh
// ("FAKE_INFO=8192 FAKE_SCENARIO=ok"): that script on Linux; on Windows, where a stand-in must be
// a real program, a stand-in tool.exe (support/standin_exe.h) giving the same answers to --help,
// to -i (FAKE_INFO) and to the flash (FAKE_SCENARIO), each run's arguments kept as the script
// keeps them.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/firmware_fixture.h"
#include "support/standin_exe.h"
#include "update/stand_in_tools.h"

namespace orvane::test {

#ifdef _WIN32
class FakeBossac {
 public:
  explicit FakeBossac(const std::string& settings) : calls_(dir_ / "calls.txt") {
    std::string info, scenario;
    std::istringstream words(settings);
    for (std::string w; words >> w;) {
      if (w.starts_with("FAKE_INFO=")) info = w.substr(10);
      if (w.starts_with("FAKE_SCENARIO=")) scenario = w.substr(14);
    }
    const std::string banner = "Atmel SMART device 0x10010005 found\nDevice       : ATSAMD21G18A\n";
    make({"out", "Usage: bossac [OPTION...] [FILE]\n", "err",
          "Basic Open Source SAM-BA Application (BOSSA) Version 1.7.0-fake  \n"},
         "--help");
    const std::map<std::string, std::vector<std::string>> infos = {
        {"8192", {"out", banner + "Version      : v2.0 [Arduino:XYZ]\nAddress      : 8192\n"}},
        {"0x2000", {"out", banner + "Address      : 0x2000\nPages        : 3968\n"}},
        {"0", {"out", banner + "Address      : 0\n"}},
        {"none", {"out", banner}},
        {"fail", {"out", banner, "err", "SAM-BA operation failed\n", "exit", "1"}},
        {"hang", {"sleep", "30000"}},
    };
    make(infos.contains(info) ? infos.at(info) : std::vector<std::string>{}, "-i");
    std::string progress;
    for (int p = 0; p <= 90; p += 10)
      progress += "[==    ] " + std::to_string(p) + "% (" + std::to_string(p) + "/228 pages)\r";
    const std::map<std::string, std::vector<std::string>> flashes = {
        {"ok",
         {"out", banner +
                     "Erase flash\nDone in 0.820 seconds\nWrite 14592 bytes to flash (228 "
                     "pages)\n" +
                     progress + "\nVerify successful\n"}},
        {"crlf", {"out", "first line\r\nsecond line\r\n"}},
        {"stderr", {"out", "Erase flash\n", "err", "Flash command failed\n", "exit", "2"}},
        {"hang", {"out", banner + "Erase flash\n", "sleep", "30000"}},
        {"silent", {"exit", "1"}},
        {"banner-fail", {"out", banner + "No erase today\n", "exit", "1"}},
        {"fragment", {"out", banner + "Erase flash at the very end", "exit", "3"}},
    };
    make(flashes.contains(scenario) ? flashes.at(scenario) : std::vector<std::string>{}, "");
  }
  const std::filesystem::path& path() const { return path_; }
  // One entry per run: its arguments joined by blanks.
  std::vector<std::string> calls() const { return test::read_lines(calls_); }

 private:
  void make(std::vector<std::string> steps, const std::string& variant) {
    steps.insert(steps.begin(), {"argline", calls_.string()});
    path_ = make_standin(dir_.path(), "tool", steps, variant);
  }

  TempDir dir_;
  std::filesystem::path calls_;
  std::filesystem::path path_;
};
#else
class FakeBossac : public StandInTool {
 public:
  explicit FakeBossac(const std::string& settings) : StandInTool("fake_bossac.sh", settings) {}
};
#endif

}  // namespace orvane::test
