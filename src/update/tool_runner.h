#pragma once
// Running an outside flasher: its output relayed line by line to the log (the page follows the
// tool's own progress bar), watched for the markers of a connected bootloader and of a started
// erase, under a time limit. And the SAMD flash operation built on it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "platform/process_runner.h"
#include "platform/step_context.h"
#include "update/samd_checks.h"

namespace orvane {

inline constexpr std::chrono::milliseconds BOSSAC_TIMEOUT{120000};
// Between the pre-erase checks and the flash command.
inline constexpr std::chrono::milliseconds BOSSAC_PAUSE{300};
inline constexpr std::size_t OUTPUT_TAIL_LINES = 12;
inline constexpr std::size_t DIAG_TAIL_LINES = 4;
inline constexpr std::size_t TOOL_READ_CHUNK = 4096;
inline constexpr std::chrono::milliseconds READER_JOIN_LIMIT{2000};

// The markers in a tool's output are found by plain search, in any letter case: a regular
// expression over a long line of raw output can exhaust the stack.
//
// The tool reached the bootloader's SAM-BA monitor and printed the device banner: "Atmel SMART",
// or "Device" followed by blanks and a colon.
bool bossac_connected(std::string_view line);
// The erase has begun: "Erase flash" or "Erasing".
bool bossac_erasing(std::string_view line);
// Where `needle` (ASCII) first occurs in `text` from `from` on, in any letter case; npos if not.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from = 0);

struct RunnerTiming {
  // Longest wait for each output reader once the tool was killed.
  std::chrono::milliseconds reader_join = READER_JOIN_LIMIT;
  // Longest wait for the output after a normal exit: something the tool left running may keep
  // its outputs open; it is then killed and no longer read.
  std::chrono::milliseconds exit_drain = READER_JOIN_LIMIT;
};

// Runs cmd_args[0] with the other arguments; returns when it exits with code 0, throws
// otherwise (time limit, non-zero exit, cannot be started). No limit when timeout is empty.
void run_executable(ProcessRunner& processes, const std::vector<std::string>& cmd_args,
                    const std::string& label, const LogFn& log,
                    std::optional<std::chrono::milliseconds> timeout,
                    const RunnerTiming& timing = {});

struct BossacOptions {
  std::filesystem::path tool;  // the bossac executable
  std::chrono::milliseconds flash_timeout = BOSSAC_TIMEOUT;
  std::chrono::milliseconds pause = BOSSAC_PAUSE;
  SamdCheckOptions checks;
  RunnerTiming runner;
};

// Writes and verifies an image on the SAMD in its bootloader (erase, write, verify, reset),
// after the pre-erase checks. Throws on every refusal and failure.
void bossac(const StepContext& io, const std::string& port_path, const std::string& firmware_path,
            const std::string& label, const LogFn& log, const BossacOptions& options);

}  // namespace orvane
