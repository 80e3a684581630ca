/*
 * Tests parse_command_line through parse, which prepends a program name and captures both output
 * streams. No arguments, or --debug alone, run normally. --help and -h print usage and end with
 * status 0. Anything else is a usage error ending with CLI_USAGE_ERROR.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane {
namespace {

struct Parsed {
  CommandLine cl;
  std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
  // parse_command_line takes argv-style input with the program name first.
  args.insert(args.begin(), "orvane-updater");
  std::ostringstream out, err;
  Parsed p{parse_command_line(args, out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CommandLine, NoArgumentsRunsWithoutInspector) {
  const auto p = parse({});
  EXPECT_FALSE(p.cl.debug);
  // An unset exit_code means the app goes on to start instead of exiting.
  EXPECT_FALSE(p.cl.exit_code);
  EXPECT_TRUE(p.out.empty() && p.err.empty());
}

TEST(CommandLine, DebugOpensTheInspector) {
  const auto p = parse({"--debug"});
  EXPECT_TRUE(p.cl.debug);
  EXPECT_FALSE(p.cl.exit_code);
}

TEST(CommandLine, HelpListsDebugAndEndsWithZero) {
  for (const char* flag : {"--help", "-h"}) {
    const auto p = parse({flag});
    EXPECT_EQ(p.cl.exit_code, 0);
    EXPECT_NE(p.out.find("--debug"), std::string::npos);
    EXPECT_NE(p.out.find("ouvre l'inspecteur web"), std::string::npos);
  }
}

TEST(CommandLine, AnythingElseIsAUsageErrorWithStatusTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"file.txt"}, {"--debug", "x"}, {"--debug=1"}, {"-d"}}) {
    const auto p = parse(args);
    EXPECT_EQ(p.cl.exit_code, CLI_USAGE_ERROR) << args.back();
    EXPECT_NE(p.err.find("usage:"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane
