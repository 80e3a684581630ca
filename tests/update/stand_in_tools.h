#pragma once
// Stand-in flashers for the update engine's tests: a wrapper script in a temporary folder that
// runs one of the fixture scripts with its scenario settings, and reads back what it was asked.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/firmware_fixture.h"

namespace orvane::test {

class StandInTool {
 public:
  // `fixture` is a script of tests/fixtures; `env` its settings ("FAKE_SCENARIO=ok ...").
  StandInTool(const std::string& fixture, const std::string& env, const std::string& name = "tool")
      : path_(dir_ / name), calls_(dir_ / "calls.txt") {
    const auto script = tests_dir() / "fixtures" / fixture;
    write_executable(path_, "#!/bin/sh\nFAKE_CALLS='" + calls_.string() + "' " + env +
                                " exec sh '" + script.string() + "' \"$@\"\n");
  }

  const std::filesystem::path& path() const { return path_; }
  const TempDir& dir() const { return dir_; }
  // One entry per run of the tool: its arguments joined by blanks.
  std::vector<std::string> calls() const { return test::read_lines(calls_); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  std::filesystem::path calls_;
};

}  // namespace orvane::test
