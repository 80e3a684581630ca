// The command line's words, its usage errors and its exit statuses.
#include "headless/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orvane {
namespace {

struct Parsed {
  HeadlessArgs args;
  std::string out;
  std::string err;
};

// Builds `Parsed` with empty texts first and copies the streams afterwards, because aggregate
// initialisation runs `parse_headless_args` before either stream is read; reading them inside the
// braces would give the text as it was before the call.
Parsed parse(const std::vector<std::string>& words) {
  std::ostringstream out;
  std::ostringstream err;
  Parsed p{parse_headless_args(words, out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Options are accepted both before and after the command word, and the port is the one positional
// word after `update`.
TEST(HeadlessOptions, CommandsAndOptions) {
  auto p = parse({"update", "/dev/ttyACM0", "--version", "1.5.41", "--sn", "1234",
                  "--factory-reset", "--yes", "--json"});
  ASSERT_TRUE(p.args.options) << p.err;
  const HeadlessOptions& o = *p.args.options;
  EXPECT_EQ(o.command, HeadlessCommand::Update);
  EXPECT_EQ(o.port, "/dev/ttyACM0");
  EXPECT_EQ(o.version, "1.5.41");
  // `--version` alone leaves `folder` unset; the two options exclude each other (see the usage
  // errors below).
  EXPECT_FALSE(o.folder);
  EXPECT_EQ(o.sn, "1234");
  EXPECT_TRUE(o.factory_reset);
  EXPECT_TRUE(o.yes);
  EXPECT_TRUE(o.json);

  // `--json` given before the command still counts, and `identify` without a port leaves `port`
  // empty rather than failing.
  p = parse({"--json", "identify"});
  ASSERT_TRUE(p.args.options);
  EXPECT_EQ(p.args.options->command, HeadlessCommand::Identify);
  EXPECT_TRUE(p.args.options->json);
  EXPECT_FALSE(p.args.options->port);

  p = parse({"update", "--folder", "/tmp/fw"});
  ASSERT_TRUE(p.args.options);
  EXPECT_EQ(p.args.options->folder, std::filesystem::path("/tmp/fw"));
  EXPECT_FALSE(p.args.options->yes);

  p = parse({"list"});
  ASSERT_TRUE(p.args.options);
  EXPECT_EQ(p.args.options->command, HeadlessCommand::List);
  // A successful parse writes nothing to either stream; only help and usage errors print.
  EXPECT_TRUE(p.out.empty() && p.err.empty());
}

// `--all` and `--sn-file` belong together for `update`; `station` accepts `--version` and
// `--sn-file` too, and `command_name` returns the same word the parser reads.
TEST(HeadlessOptions, EveryDeviceOnTheBus) {
  auto p = parse({"update", "--all", "--yes", "--json", "--sn-file", "serials.txt"});
  ASSERT_TRUE(p.args.options) << p.err;
  EXPECT_EQ(p.args.options->command, HeadlessCommand::Update);
  EXPECT_TRUE(p.args.options->all);
  EXPECT_TRUE(p.args.options->yes);
  EXPECT_EQ(p.args.options->sn_file, std::filesystem::path("serials.txt"));

  p = parse({"--json", "station", "--version", "1.5.41", "--sn-file", "s.txt"});
  ASSERT_TRUE(p.args.options) << p.err;
  EXPECT_EQ(p.args.options->command, HeadlessCommand::Station);
  EXPECT_EQ(p.args.options->version, "1.5.41");
  EXPECT_EQ(p.args.options->sn_file, std::filesystem::path("s.txt"));
  EXPECT_EQ(command_name(HeadlessCommand::Station), "station");
}

TEST(HeadlessOptions, TheSerialNumberFileGivesLabelsByLocation) {
  // The directory is named with gtest's random seed, so runs with different seeds do not write the
  // same file.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("sn-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "serials.txt";
  // Rewrites the one file on each call; the temporary `ofstream` is flushed and closed at the end
  // of its statement, before `read_sn_file` opens the path.
  auto read = [&](const std::string& text) {
    std::ofstream(file) << text;
    return read_sn_file(file);
  };
  // Comment and blank lines are skipped and count as lines, tabs and spaces both separate,
  // surrounding spaces are dropped, and serials are normalised: "vktn-0042" becomes "VKTN-0042"
  // and "1234" becomes "VKTN-1234".
  SnFile f = read("# station 3\n\n  1-1.2\tvktn-0042  \n1-1.3 1234\n");
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.serials,
            (std::map<std::string, std::string>{{"1-1.2", "VKTN-0042"}, {"1-1.3", "VKTN-1234"}}));
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"1-1.2\n", ":1: expected \"<location> <serial number>\" (VKTN-0123), not \"1-1.2\""},
           {"1-1.2 VKTN-1 extra\n", ":1: expected"},
           {"# x\n1-1.2 12345\n", ":2: expected"},
           {"1-1.2 1234\n1-1.2 4321\n", ":2: location 1-1.2 is given twice"},
       }) {
    f = read(c.text);
    EXPECT_NE(f.error.find("--sn-file " + file.string() + c.error), std::string::npos)
        << c.text << " -> " << f.error;
  }
  // A file that cannot be opened gives an error text, not an exception.
  f = read_sn_file(dir / "missing.txt");
  EXPECT_NE(f.error.find("cannot read"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The per-device codes fold into the worst one, by the order device lost, failed, interrupted,
// refused, OK. For example {OK, FAILED, INTERRUPTED} gives FAILED. `EXIT_NO_DEVICE` is folded into
// device lost, and the signal status 130 into interrupted.
TEST(HeadlessOptions, StationExitCodes) {
  struct Case {
    std::vector<int> codes;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {{EXIT_OK, EXIT_OK}, EXIT_OK},
           {{EXIT_OK, EXIT_FAILED, EXIT_DEVICE_LOST, EXIT_REFUSED}, EXIT_DEVICE_LOST},
           {{EXIT_OK, EXIT_NO_DEVICE}, EXIT_DEVICE_LOST},  // gone before its identification
           {{EXIT_OK, EXIT_FAILED, EXIT_INTERRUPTED}, EXIT_FAILED},
           {{EXIT_OK, EXIT_INTERRUPTED, EXIT_REFUSED}, EXIT_INTERRUPTED},
           {{130, EXIT_OK}, EXIT_INTERRUPTED},
           {{EXIT_REFUSED, EXIT_REFUSED}, EXIT_REFUSED},
           {{EXIT_OK, EXIT_REFUSED}, EXIT_REFUSED},
       }) {
    std::string shown;
    // The codes are printed into the failure message so that a failing case can be told apart.
    for (int code : c.codes) shown += std::to_string(code) + " ";
    EXPECT_EQ(station_exit_code(c.codes), c.code) << shown;
  }
  EXPECT_EQ(station_outcome(EXIT_DEVICE_LOST), "device-lost");
  EXPECT_EQ(station_outcome(EXIT_OK), "completed");
}

// Each case is a usage error. They cover a missing or unknown command, `--version` with
// `--folder`, an unknown option, stray or duplicate positionals, `--sn` without its value, `--all`
// with a port or `--sn`, `--sn-file` without `--all`, and `station` given a port, `--sn` or
// `--yes`.
TEST(HeadlessOptions, UsageErrorsEndWithStatusTwoAndTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"flash"},
      {"update", "--version", "1.5.41", "--folder", "/tmp"},
      {"update", "--bogus"},
      {"list", "extra"},
      {"identify", "/dev/a", "/dev/b"},
      {"list", "identify"},
      {"update", "--sn"},
      {"update", "--all", "/dev/ttyACM0"},
      {"update", "--all", "--sn", "1234"},
      {"update", "--sn-file", "serials.txt"},  // a file for several devices, without --all
      {"station", "--sn", "1234"},
      {"station", "/dev/ttyACM0"},
      {"station", "--yes"},
  };
  for (const auto& words : cases) {
    const Parsed p = parse(words);
    std::string shown;
    for (const auto& w : words) shown += w + " ";
    EXPECT_FALSE(p.args.options) << shown;
    EXPECT_EQ(p.args.exit_code, EXIT_USAGE) << shown;
    // The usage text goes to err and out stays empty, so a JSON reader of out sees nothing from a
    // usage error.
    EXPECT_NE(p.err.find("usage: orvane-updater --headless"), std::string::npos) << shown;
    EXPECT_TRUE(p.out.empty()) << shown;
  }
}

// What the entry needs for the JSON result line of a usage error, and a word that is no command
// named as such.
TEST(HeadlessOptions, AUsageErrorTellsTheCommandAndWhetherJsonWasAsked) {
  // Even when parsing fails, `args` still tells whether `--json` was asked and which command word
  // was read; the command is empty when the word is no command.
  auto p = parse({"--json", "bogus"});
  EXPECT_EQ(p.args.exit_code, EXIT_USAGE);
  EXPECT_TRUE(p.args.json);
  EXPECT_EQ(p.args.command, "");
  EXPECT_NE(
      p.err.find("unknown command 'bogus' (the commands are list, identify, update and station)"),
      std::string::npos)
      << p.err;

  // `--json` after the bad option is still seen, so parsing continues past the first unknown word
  // at least far enough to find it.
  p = parse({"update", "--bogus", "--json"});
  EXPECT_EQ(p.args.exit_code, EXIT_USAGE);
  EXPECT_TRUE(p.args.json);
  EXPECT_EQ(p.args.command, "update");

  p = parse({"list", "extra"});
  EXPECT_FALSE(p.args.json);
  EXPECT_EQ(p.args.command, "list");

  p = parse({"--json"});
  EXPECT_NE(p.err.find("no command given"), std::string::npos) << p.err;
}

TEST(HeadlessOptions, HelpAtAnyLevelPrintsTheUsageWithTheExitStatuses) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"update", "--help"}, {"list", "--help"}}) {
    // Help, at top level or after a command, goes to out with `EXIT_OK` and no options. Its text
    // must list each exit status with its number, including the signal statuses 130 and 143.
    const Parsed p = parse(words);
    EXPECT_FALSE(p.args.options);
    EXPECT_EQ(p.args.exit_code, EXIT_OK);
    EXPECT_TRUE(p.err.empty());
    for (const char* status : {"0  success", "2  usage", "3  refused", "4  failed",
                               "5  device lost", "6  no device", "7  interrupted", "130, 143"})
      EXPECT_NE(p.out.find(status), std::string::npos) << status;
  }
}

TEST(HeadlessOptions, UpdateExitCodes) {
  struct Case {
    // The initialisers below are {refused, failed, device_on_bus}, the order the failure message
    // prints them.
    UpdateOutcome outcome;
    int code;
  };
  // Refusal wins over failure. A failure is `EXIT_FAILED` while the device is still on the bus and
  // `EXIT_DEVICE_LOST` once it is gone. No failure is OK whether or not the device remains.
  for (const Case& c : std::vector<Case>{
           {{false, false, true}, EXIT_OK},
           {{false, false, false}, EXIT_OK},  // a completed update needs no device afterwards
           {{true, false, true}, EXIT_REFUSED},
           {{true, true, false}, EXIT_REFUSED},
           {{false, true, true}, EXIT_FAILED},
           {{false, true, false}, EXIT_DEVICE_LOST},
       }) {
    EXPECT_EQ(update_exit_code(c.outcome), c.code)
        << c.outcome.refused << c.outcome.failed << c.outcome.device_on_bus;
  }
}

TEST(HeadlessOptions, SerialNumbersAreWrittenAsThePageWritesThem) {
  // A bare four-digit number gains the "VKTN-" prefix, the prefix in any case is upper-cased, and
  // surrounding spaces go. The other inputs shown (five digits, empty, letters) come back as
  // given.
  for (const auto& [raw, written] :
       std::vector<std::pair<std::string, std::string>>{{"1234", "VKTN-1234"},
                                                        {" vktn-0042 ", "VKTN-0042"},
                                                        {"VKTN-0042", "VKTN-0042"},
                                                        {"12345", "12345"},
                                                        {"", ""},
                                                        {"abc", "abc"}}) {
    EXPECT_EQ(normalise_serial(raw), written) << raw;
  }
}

}  // namespace
}  // namespace orvane
