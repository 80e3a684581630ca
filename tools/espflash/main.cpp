// orvane-espflash: writes an image into an ESP32's flash through its ROM serial loader, for
// factory and support use beside the updater (which runs the same code in process for STEP-2).
//
//   orvane-espflash --port P --before no_reset --baud 115200 write_flash 0 IMAGE
//
// Exit code 0 when the image is written and verified, 2 on a failure of the chip, the line or
// the image (after "A fatal error occurred: ..." on standard error).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "esp/flasher.h"
#include "platform/serial_port.h"

namespace {

std::uint32_t parse_address(const std::string& text) {
  std::size_t used = 0;
  const unsigned long long v = std::stoull(text, &used, 0);
  if (used != text.size() || v > 0xFFFFFFFFull) throw std::invalid_argument(text);
  return static_cast<std::uint32_t>(v);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw orvane::esp::EspError(orvane::esp::EspError::Kind::image, "Cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) {
    throw orvane::esp::EspError(orvane::esp::EspError::Kind::image, "Cannot read " + path);
  }
  return s.str();
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  CLI::App app{"Writes an image into an ESP32's flash through its ROM serial loader",
               "orvane-espflash"};
  // "/x" is no option on Windows either: it is a port path or a file (/dev/ttyACM0, /tmp/x.bin).
  app.allow_windows_style_options(false);
  std::string port, before = "default_reset", after = "no_reset", address, image;
  int baud = esp::ROM_BAUD;
  bool no_compress = false, compress = true;
  app.add_option("-p,--port", port, "serial port of the chip")->required();
  // Checked by the flasher, before anything is sent.
  app.add_option(
      "-b,--baud", baud,
      "speed for the write (the loader is reached at 115200): one of " + esp::rom_bauds_text());
  app.add_option("--before", before, "what to do before connecting")
      ->check(CLI::IsMember({"default_reset", "no_reset"}));
  app.add_option("-a,--after", after, "what to do after writing")
      ->check(CLI::IsMember({"no_reset", "soft_reset"}));
  auto* write = app.add_subcommand("write_flash", "write an image at a flash address");
  write->add_option("address", address, "flash address, a multiple of 0x1000")->required();
  write->add_option("image", image, "image file")->required();
  write->add_flag("-u,--no-compress", no_compress, "send the image uncompressed");
  write->add_flag("-z,--compress", compress, "send the image compressed (the default)");
  app.require_subcommand(1);
  CLI11_PARSE(app, argc, argv);

  print("orvane-espflash v" ORVANE_VERSION "\n");
  if (before == "default_reset") {
    // The serial layer does not drive the reset lines.
    print("Note: the chip is not reset first; it must already wait in its serial loader.\n");
  }
  try {
    esp::WriteOptions o;
    try {
      o.offset = parse_address(address);
    } catch (const std::exception&) {
      throw esp::EspError(esp::EspError::Kind::image, "Bad flash address '" + address + "'");
    }
    o.baud = baud;
    o.compress = compress && !no_compress;
    o.run_after = after == "soft_reset";
    std::string bytes = read_file(image);
    SerialSettings s;
    s.baud = esp::ROM_BAUD;
    s.write_timeout = o.limits.command;
    auto serial = SerialLayer{}.open(port, s);
    esp::write_flash(*serial, std::move(bytes), o, print);
    serial->close();
    return 0;
  } catch (const std::exception& e) {
    print("\n");
    std::fprintf(stderr, "A fatal error occurred: %s\n", e.what());
    return 2;
  }
}
