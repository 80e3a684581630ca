/*
 * Runs the flasher's command lines against a SAM-BA monitor. run_flasher parses the arguments,
 * then prints help or passes the command to run_info or run_flash. Both open the port through a
 * Run, which builds a SambaClient under one deadline for the whole run, and then drive the chip
 * through Samd21. A flash run checks the image before opening the port, then identifies, erases,
 * writes and verifies, and resets only if the bootloader checksum is unchanged.
 */
#include "samba/bossac_tool.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "samba/samd21.h"

namespace orvane::samba {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* USAGE_HINT = "Try 'bossac -h' or 'bossac --help' for more information\n";
constexpr const char* DEVICE_NAME = "ATSAMD21G18A";

std::string help_text() {
  return std::string(
             "Usage: bossac [OPTION...] [FILE]\n"
             "SAMD21G18A flasher over the SAM-BA monitor (USB), bossac-compatible.\n"
             "Version ") +
         FLASHER_VERSION +
         " (Orvane SAMD flasher, base 0x2000)\n"
         "Writes at 0x2000 and never below it: the bootloader occupies 0x0-0x2000.\n"
         "\n"
         "  bossac -p PORT -i                  show the device's information\n"
         "  bossac -p PORT -e -w -v -R FILE    erase 0x2000 to the end of flash, write FILE\n"
         "                                     at 0x2000, verify it, then reset the chip\n"
         "\n"
         "  -p, --port=PORT   the bootloader's serial port\n"
         "  -i, --info        device information\n"
         "  -e, --erase       erase the application area\n"
         "  -w, --write       write FILE\n"
         "  -v, --verify      verify FILE\n"
         "  -R, --reset       reset the chip after a verified write\n"
         "  -h, --help        this text\n";
}

// Three decimals of elapsed time: 2.5 s prints "Done in 2.500 seconds".
std::string seconds_line(Clock::time_point since) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Done in %.3f seconds\n",
                std::chrono::duration<double>(Clock::now() - since).count());
  return buf;
}

// Pads the key to at least 12 characters so the colons line up: field("BOD", "true") gives "BOD",
// nine spaces, " : true" and a newline. A longer key is kept whole.
std::string field(const std::string& key, const std::string& value) {
  std::string k = key;
  k.resize(std::max<std::size_t>(k.size(), 12), ' ');
  return k + " : " + value + "\n";
}

// Lists the regions whose bit is clear: 0xFFFF gives "none", and 0xFFFA gives "0,2".
std::string locked_regions(std::uint16_t lock) {
  std::string out;
  for (int r = 0; r < 16; ++r) {
    if (lock & (1u << r)) continue;  // 1 = unlocked
    if (!out.empty()) out += ",";
    out += std::to_string(r);
  }
  return out.empty() ? "none" : out;
}

std::optional<std::vector<std::uint8_t>> read_image(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  // One byte more than fits is enough to refuse it; a huge file is not read whole.
  std::vector<std::uint8_t> data;
  char buf[4096];
  // The loop ends at end of file, or once more than MAX_IMAGE_SIZE bytes are held, so at most 4096
  // bytes past the limit are read.
  while (in && data.size() <= MAX_IMAGE_SIZE) {
    in.read(buf, sizeof buf);
    data.insert(data.end(), buf, buf + in.gcount());
  }
  // End of file sets eofbit and failbit but not badbit, so a normal end passes here.
  if (in.bad()) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  return data;
}

// Holds one run's connection. client() may be called only after connect() returned true, since
// until then no client exists.
class Run {
 public:
  Run(const FlasherEnv& env, const std::string& port, std::chrono::milliseconds limit)
      : env_(env), port_path_(port), limit_(limit) {}

  // Opens the port and passes the handshake; false (with the message written) when no monitor
  // answers.
  bool connect() {
    try {
      SerialSettings s;
      s.baud = 921600;  // ignored by a USB CDC port
      s.write_timeout = env_.limits.send;
      client_ = std::make_unique<SambaClient>(env_.open(port_path_, s), env_.limits);
      // Each later read waits until the earlier of its own limit and this point, so the whole run
      // stays within `limit`.
      client_->set_deadline(Clock::now() + limit_);
      client_->connect();
      return true;
    } catch (const std::exception& e) {
      // A failure to open the port and a failed handshake are reported alike, with the exception's
      // text.
      env_.err("No device found on " + port_path_ + ": " + e.what() + "\n");
      return false;
    }
  }
  SambaClient& client() { return *client_; }

 private:
  const FlasherEnv& env_;
  std::string port_path_;
  std::chrono::milliseconds limit_;
  std::unique_ptr<SambaClient> client_;
};

// Prints the fixed layout of the application area together with the chip's live lock, security,
// BOD and BOR state. Returns 0, or 1 when no monitor answers or a read fails.
int run_info(const FlasherCommand& cmd, const FlasherEnv& env) {
  Run run(env, cmd.port, env.info_limit);
  if (!run.connect()) return 1;
  try {
    Samd21 chip(run.client());
    const ChipInfo i = chip.info();
    const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    // The listing describes what this flasher writes: the application area.
    env.out(
        field("Device", DEVICE_NAME) + field("Version", run.client().version()) +
        field("Address", "0x2000") + field("Pages", std::to_string(MAX_IMAGE_SIZE / PAGE_SIZE)) +
        field("Page Size", std::to_string(PAGE_SIZE) + " bytes") +
        field("Total Size", std::to_string(MAX_IMAGE_SIZE / 1024) + "KB") + field("Planes", "1") +
        field("Lock Regions", "16") + field("Locked", locked_regions(i.lock)) +
        field("Security", b(i.security)) + field("BOD", b(i.bod)) + field("BOR", b(i.bor)));
    return 0;
  } catch (const std::exception& e) {
    env.err(std::string("\nSAM-BA operation failed: ") + e.what() + "\n");
    return 1;
  }
}

// Returns 2 only when verify finds differences, and 0 after a verified write and reset. Every
// other failure returns 1, including an unreadable or refused image, which is caught before the
// port is opened, so nothing is erased for it.
int run_flash(const FlasherCommand& cmd, const FlasherEnv& env) {
  std::string error;
  const auto image = read_image(cmd.image, error);
  if (!image) {
    env.err("bossac: " + error + "\n");
    return 1;
  }
  if (auto problem = image_problem(*image)) {
    env.err("bossac: image refused before any erase: " + *problem + "\n");
    return 1;
  }
  Run run(env, cmd.port, env.flash_limit);
  if (!run.connect()) return 1;

  const auto size = std::to_string(image->size());
  const std::uint32_t pages = pages_for(image->size());
  // Set while a progress line lacks its closing newline, so that an error message from the catch
  // below starts on a line of its own.
  bool bar_open = false;
  const Progress bar = [&](std::uint32_t done, std::uint32_t total) {
    // Each call redraws the same line after a carriage return, and the call with done equal to
    // total ends the line.
    env.out("\r" + progress_bar(done, total) + (done == total ? "\n" : ""));
    bar_open = done != total;
  };
  try {
    Samd21 chip(run.client());
    chip.identify();
    env.out(field("Device", DEVICE_NAME));
    // Taken before anything is erased, so the comparison after verify shows whether the bootloader
    // area changed during the run.
    const std::uint16_t boot_before = chip.bootloader_checksum();

    env.out("Erase flash\n");
    auto t0 = Clock::now();
    chip.erase_application();
    env.out("\n" + seconds_line(t0));

    env.out("Write " + size + " bytes to flash (" + std::to_string(pages) + " pages)\n");
    t0 = Clock::now();
    chip.write(*image, bar);
    env.out(seconds_line(t0));

    env.out("Verify " + size + " bytes of flash\n");
    t0 = Clock::now();
    const VerifyResult v = chip.verify(*image, bar);
    if (!v.ok()) {
      // No reset: the device stays in its bootloader, where the write can be tried again.
      env.out("Verify failed\nPage errors: " + std::to_string(v.page_errors) +
              "\nByte errors: " + std::to_string(v.byte_errors) + "\n");
      return 2;
    }
    env.out("Verify successful\n" + seconds_line(t0));

    // A changed checksum ends the run before any reset request is sent.
    if (chip.bootloader_checksum() != boot_before) {
      env.err(
          "\nbossac: the bootloader region (0x0-0x2000) changed during the run; not "
          "resetting\n");
      return 1;
    }
    run.client().reset();
    return 0;
  } catch (const std::exception& e) {
    if (bar_open) env.out("\n");
    env.err(std::string("\nSAM-BA operation failed: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace

// Besides help, two shapes are accepted: -p PORT -i, and -p PORT -e -w -v -R FILE. Options may
// come in any order, and short ones may be bundled, so "-p COM3 -ewvR app.bin" is a flash. An
// unknown option returns its reason at once. After the loop, help wins over the checks that
// follow, even a missing port.
std::variant<FlasherCommand, std::string> parse_flasher_args(const std::vector<std::string>& args) {
  FlasherCommand cmd;
  bool help = false, info = false, erase = false, write = false, verify = false, reset = false;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "-p" || a == "--port") {
      if (i + 1 >= args.size()) return "bossac: option " + a + " needs a port";
      cmd.port = args[++i];
    } else if (a.rfind("--port=", 0) == 0) {
      cmd.port = a.substr(7);
    } else if (a == "--info") {
      info = true;
    } else if (a == "--erase") {
      erase = true;
    } else if (a == "--write") {
      write = true;
    } else if (a == "--verify") {
      verify = true;
    } else if (a == "--reset") {
      reset = true;
    } else if (a == "-o" || a.rfind("--offset", 0) == 0) {
      return "bossac: there is no offset option: this flasher always writes at 0x2000";
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // Bundled short options, as in -ewvR.
      for (char c : a.substr(1)) {
        // Each letter is its own option. -p cannot be bundled, so "-pCOM3" fails on the letter p.
        switch (c) {
          case 'i':
            info = true;
            break;
          case 'e':
            erase = true;
            break;
          case 'w':
            write = true;
            break;
          case 'v':
            verify = true;
            break;
          case 'R':
            reset = true;
            break;
          case 'h':
            help = true;
            break;
          default:
            return std::string("bossac: unknown option -") + c;
        }
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return "bossac: unknown option " + a;
    } else {
      // Anything else, a lone "-" included, is taken as the image file.
      files.push_back(a);
    }
  }
  if (help) return cmd;
  if (files.size() > 1) return "bossac: extra arguments found";
  if (cmd.port.empty()) return "bossac: no port given (-p PORT)";
  if (info && !erase && !write && !verify && !reset && files.empty()) {
    cmd.kind = FlasherCommand::Kind::info;
    return cmd;
  }
  // A flash run needs all four actions and exactly one file. Any partial set falls through to the
  // refusal.
  if (!info && erase && write && verify && reset && files.size() == 1) {
    cmd.kind = FlasherCommand::Kind::flash;
    cmd.image = files[0];
    return cmd;
  }
  return std::string(
      "bossac: this flasher takes -p PORT -i, or -p PORT -e -w -v -R FILE (erase, write, verify "
      "and reset together)");
}

// Works in 64 bits so that 100 * done cannot overflow, clamps done to total, and treats a total of
// 0 as 1. For 64 of 469 pages, 30 * 64 / 469 gives 4 '=' and 6400 / 469 gives 13%.
std::string progress_bar(std::uint32_t done, std::uint32_t total) {
  constexpr std::uint64_t WIDTH = 30;
  const std::uint64_t d = std::min(done, total);
  const std::uint64_t t = std::max<std::uint32_t>(total, 1);
  std::string bar(static_cast<std::size_t>(WIDTH * d / t), '=');
  bar.resize(WIDTH, ' ');
  return "[" + bar + "] " + std::to_string(100 * d / t) + "% (" + std::to_string(done) + "/" +
         std::to_string(total) + " pages)";
}

// Each product is cut toward zero: 5000 ms at 0.01 gives 50 ms, and a factor of 0 makes every
// limit 0 ms.
void FlasherEnv::scale(double factor) {
  factor = std::clamp(factor, 0.0, 1.0);
  limits.scale(factor);
  for (auto* m : {&info_limit, &flash_limit}) {
    *m =
        std::chrono::milliseconds(static_cast<long long>(static_cast<double>(m->count()) * factor));
  }
}

// A refused argument list prints its reason and the usage hint, and returns 1 without opening any
// port.
int run_flasher(const std::vector<std::string>& args, const FlasherEnv& env) {
  const auto parsed = parse_flasher_args(args);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    env.err(*error + "\n" + USAGE_HINT);
    return 1;
  }
  const auto& cmd = std::get<FlasherCommand>(parsed);
  switch (cmd.kind) {
    case FlasherCommand::Kind::help:
      env.out(help_text());
      return 0;
    case FlasherCommand::Kind::info:
      return run_info(cmd, env);
    case FlasherCommand::Kind::flash:
      return run_flash(cmd, env);
  }
  return 1;
}

}  // namespace orvane::samba
