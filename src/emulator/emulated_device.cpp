#include "emulator/emulated_device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "emulator/bus_file.h"
#include "emulator/image_version.h"
#include "platform/digest.h"
#include "platform/this_process.h"
#include "protocol/usb_ids.h"

namespace orvane::emu {
namespace {

using namespace std::chrono_literals;

constexpr auto POLL_STEP = 10ms;
// A paced line is read this many bytes at a time.
constexpr std::size_t PACE_CHUNK = 16;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string digest_hex(DigestAlgorithm algorithm, const std::vector<std::uint8_t>& data) {
  if (data.empty()) return "";
  Digest d(algorithm);
  d.update(data.data(), data.size());
  return d.hex();
}

// Writes `bytes` to `file` in one step (temporary file, then rename).
void replace_file(const std::filesystem::path& file, std::string_view bytes) {
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, file);
}

std::string_view as_text(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// The first byte of every image the ESP32's boot ROM starts.
constexpr std::uint8_t ESP_IMAGE_MAGIC = 0xE9;

// A start image for the SAMD's application area: a vector table into SRAM, then the marker.
std::vector<std::uint8_t> samd_start_image(const std::vector<std::uint8_t>& marker) {
  std::vector<std::uint8_t> img;
  for (std::uint32_t word : {0x20008000u, 0x00002101u}) {
    for (int i = 0; i < 4; ++i) img.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  img.resize(64, 0);
  img.insert(img.end(), marker.begin(), marker.end());
  return img;
}

bool erased_chip(const std::string& version) {
  return version.empty() || version == "---";
}

}  // namespace

StoredImage classify_image(const std::vector<std::uint8_t>& app) {
  StoredImage s;
  s.valid =
      app.size() >= 8 && !(app[4] == 0xFF && app[5] == 0xFF && app[6] == 0xFF && app[7] == 0xFF);
  const std::string_view text = as_text(app);
  s.passthrough = text.find("PASSTHROUGH") != std::string_view::npos;
  s.windows_build = text.find("PASSTHROUGH WIN") != std::string_view::npos;
  s.version = image_version(app).value_or("");
  return s;
}

struct EmulatedDevice::Port {
  int master = -1;
  std::filesystem::path link;
  bool client_open = false;
  speed_t speed = B0;
  int generation = 0;

  ~Port() {
    if (master >= 0) ::close(master);
    std::error_code ec;
    if (!link.empty()) std::filesystem::remove(link, ec);
  }
};

EmulatedDevice::EmulatedDevice(EmulatorOptions options)
    : opt_(std::move(options)),
      // The module versions are not the console's: they are read from the modules' flash.
      console_({opt_.sn, opt_.name, opt_.fw, "", "", opt_.lite}),
      nrf_([this](std::string_view b, std::chrono::milliseconds d) { send(b, d); },
           [this] { console_.set_name(DEFAULT_BLE_NAME); }, opt_.nrf, [this] { return gate(); },
           [this] { drop(); }),
      esp_([this](std::string_view b) { send(b); }, [this] { return gate(); }, opt_.esp,
           [this] { drop(); }) {
  if (opt_.mode != "normal" && opt_.mode != "stuck" && opt_.mode != "boot") {
    throw std::invalid_argument("unknown start mode '" + opt_.mode + "'");
  }
  for (const auto* v : {&opt_.wifi_version, &opt_.ble_version}) {
    if (!erased_chip(*v) && !is_version_text(*v)) {
      throw std::invalid_argument("a module version is dotted whole numbers, or --- for an " +
                                  std::string("erased chip: '") + *v + "'");
    }
  }
  // Published port paths are absolute: a reader resolves a relative one against its own folder.
  opt_.bus = std::filesystem::absolute(opt_.bus).lexically_normal();
  std::filesystem::create_directories(opt_.bus.parent_path());
  life_lock_ = std::make_unique<LifeLock>(
      opt_.bus.parent_path() /
      (opt_.bus.filename().string() + "." + std::to_string(current_process_id()) + ".lock"));
  load_start_images();
  if (!opt_.state_dir.empty()) std::filesystem::create_directories(opt_.state_dir);
}

void EmulatedDevice::load_start_images() {
  samd_.load_application(samd_start_image(
      start_marker(opt_.mode == "stuck" ? "PASSTHROUGH" : "SAMD APPLICATION", opt_.fw)));
  if (!erased_chip(opt_.wifi_version)) {
    auto esp = start_marker("WIFI IMAGE", opt_.wifi_version);
    esp.insert(esp.begin(), ESP_IMAGE_MAGIC);
    esp_.load(0, esp);
  }
  if (!erased_chip(opt_.ble_version)) {
    nrf_.load(NRF_SOFT_BASE, start_marker("BLUETOOTH SOFT", opt_.ble_version));
    nrf_.load(NRF_FIRM_BASE, start_marker("BLUETOOTH FIRM", opt_.ble_version));
  }
}

std::optional<std::string> EmulatedDevice::wifi_version() const {
  const auto& flash = esp_.flash();
  if (flash.empty() || flash[0] != ESP_IMAGE_MAGIC) return std::nullopt;
  return image_version(flash);
}

std::optional<std::string> EmulatedDevice::ble_version() const {
  // The version is the application's, the image at the firm block's base.
  return image_version(std::span(nrf_.flash()).subspan(NRF_FIRM_BASE));
}

EmulatedDevice::~EmulatedDevice() = default;

PortInfo EmulatedDevice::identity() const {
  PortInfo p;
  p.path = port_->link.string();
  // The USB serial string is the chip's: the serial number at start, kept when the console is
  // given another one, as hardware does.
  p.serial_number = opt_.sn;
  if (!opt_.location.empty()) p.location = opt_.location;
  switch (role_) {
    case Role::application:
      p.vid = ORVANE_VENDOR_ID;
      p.pid = opt_.lite ? ORVANE_LITE_ID : ORVANE_PRODUCT_ID;
      p.description = opt_.lite ? "VKT-N Lite" : "VKT-N";
      break;
    case Role::bootloader:
      p.vid = opt_.lite ? ORVANE_VENDOR_ID : ADA_VENDOR_ID;
      p.pid = opt_.lite ? ORVANE_BOOT_LITE_ID : BOOT_PRODUCT_ID;
      p.description = "VKT-N Bootloader";
      break;
    case Role::passthrough:
      if (passthrough_as_app_) {
        p.vid = ORVANE_VENDOR_ID;
        p.pid = opt_.lite ? ORVANE_LITE_ID : ORVANE_PRODUCT_ID;
      } else {
        p.vid = ADA_VENDOR_ID;
        p.pid = ADA_PRODUCT_ID;
      }
      p.description = "VKT-N Passthrough";
      break;
  }
  return p;
}

std::string EmulatedDevice::mode_text() const {
  if (!port_) return "unplugged";
  switch (role_) {
    case Role::application:
      return "application";
    case Role::bootloader:
      return "bootloader";
    case Role::passthrough:
      return "passthrough";
  }
  return "";
}

void EmulatedDevice::publish() const {
  std::vector<PortInfo> ports;
  if (port_) ports.push_back(identity());
  write_bus_file(opt_.bus, ports, life_lock_->file());
}

void EmulatedDevice::enumerate(Role role) {
  auto port = std::make_unique<Port>();
  port->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port->master < 0) fail("posix_openpt");
  if (::grantpt(port->master) != 0 || ::unlockpt(port->master) != 0) fail("unlockpt");
  char name[128];
  if (::ptsname_r(port->master, name, sizeof name) != 0) fail("ptsname");
  // Raw from the start; the terminal settings outlive this open, and no descriptor of the
  // terminal side stays here, so a client's close shows as a hang-up on the controller side.
  {
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail(std::string("open ") + name);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::close(slave);
  }
  // A path of its own for each enumeration, named like a USB modem port.
  const auto dir = opt_.bus.parent_path();
  for (int n = enumerations_;; ++n) {
    auto link = dir / ("ttyACM" + std::to_string(n));
    std::error_code ec;
    std::filesystem::create_symlink(name, link, ec);
    if (!ec) {
      port->link = link;
      enumerations_ = n + 1;
      break;
    }
    if (ec != std::errc::file_exists)
      throw std::runtime_error("symlink " + link.string() + ": " + ec.message());
  }
  port->generation = enumerations_;
  role_ = role;
  in_bridge_ = false;
  lines_.clear();
  out_.clear();
  nrf_.reset_session();
  esp_.reset_session();
  monitor_.reset();
  if (role == Role::bootloader) {
    monitor_ = std::make_unique<SambaMonitor>(
        samd_, [this](std::string_view b) { send(b); }, [this] { reset_pending_ = true; },
        [this] { return gate(); });
    monitor_->set_arduino_extensions(opt_.arduino_extensions);
    monitor_->set_note(
        [](const std::string& note) { std::cerr << "orvane-device-emulator: " << note << '\n'; });
  }
  port_ = std::move(port);
  publish();
}

void EmulatedDevice::unplug() {
  if (!port_) return;
  // The monitor may be the caller (its gate unplugged the device): it is replaced at the next
  // enumeration, not here.
  port_.reset();
  publish();
}

bool EmulatedDevice::gate() {
  if (!port_) return false;
  ++commands_;
  if (opt_.drop_at_command && commands_ == *opt_.drop_at_command) {
    drop();
    return false;
  }
  return true;
}

void EmulatedDevice::drop() {
  if (!port_) return;
  const Role role = role_;
  unplug();
  if (opt_.return_after) schedule(*opt_.return_after, [this, role] { enumerate(role); });
}

void EmulatedDevice::send(std::string_view bytes, std::chrono::milliseconds delay) {
  if (!port_) return;
  if (opt_.silent_after && commands_ > *opt_.silent_after) return;
  if (delay > 0ms) {
    const int generation = port_->generation;
    schedule(delay, [this, generation, b = std::string(bytes)] {
      if (port_ && port_->generation == generation) send(b);
    });
    return;
  }
  if (opt_.pace_baud > 0) {
    // The host sees the bytes once they have crossed the line.
    const auto now = Clock::now();
    tx_free_ = std::max(tx_free_, now) + wire_time(bytes.size());
    schedule_at(tx_free_, [this, generation = port_->generation, b = std::string(bytes)] {
      if (!port_ || port_->generation != generation) return;
      out_.append(b);
      flush_output();
    });
    return;
  }
  out_.append(bytes);
  flush_output();
}

void EmulatedDevice::flush_output() {
  while (port_ && !out_.empty()) {
    const ssize_t n = ::write(port_->master, out_.data(), out_.size());
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the terminal's buffer is full: the rest goes when the client has read
    }
  }
}

void EmulatedDevice::schedule(Clock::duration after, std::function<void()> what) {
  schedule_at(Clock::now() + after, std::move(what));
}

void EmulatedDevice::schedule_at(Clock::time_point due, std::function<void()> what) {
  timers_.push_back({due, std::move(what)});
}

void EmulatedDevice::run_timers() {
  const auto now = Clock::now();
  std::vector<Timer> due;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->due <= now) {
      due.push_back(std::move(*it));
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const Timer& a, const Timer& b) { return a.due < b.due; });
  for (auto& t : due) t.what();
}

void EmulatedDevice::console_bytes(std::string_view bytes) {
  if (!port_) return;  // off the bus: nothing reads the console
  const std::string_view rest = lines_.feed(bytes, [this](std::string_view raw) {
    const std::string line = trim(valid_utf8(raw));
    if (line.empty()) return true;
    if (!gate()) return false;
    if (line == "DAP" && !opt_.lite) {
      // The bytes after this line are the bridge's.
      in_bridge_ = true;
      send("DAP bridge ready\r\n");
      return false;
    }
    if (!opt_.lite && line == "WIV") {
      // The application relays what the module says: one that runs no image says nothing.
      if (const auto v = wifi_version()) send("WIFI-V:" + *v + "|\n");
      return port_ != nullptr;
    }
    if (!opt_.lite && line == "BLV") {
      const auto v = ble_version();
      send(v ? "BLE-V:" + *v + "|\n" : "BLE-V:---\n");
      return port_ != nullptr;
    }
    for (const auto& reply : console_.answer(line)) send(reply + "\n");
    return port_ != nullptr;
  });
  if (in_bridge_) on_bytes(rest);
}

void EmulatedDevice::on_bytes(std::string_view bytes) {
  if (bytes.empty()) return;
  switch (role_) {
    case Role::application:
      if (in_bridge_) {
        std::string rest;
        if (!nrf_.feed(bytes, rest)) {
          in_bridge_ = false;
          console_bytes(rest);
        }
      } else {
        console_bytes(bytes);
      }
      break;
    case Role::bootloader:
      if (monitor_) monitor_->feed(bytes);
      if (reset_pending_) {
        reset_pending_ = false;
        reset_to_stored_image();
      }
      break;
    case Role::passthrough:
      esp_.feed(bytes);
      break;
  }
}

void EmulatedDevice::reset_to_stored_image() {
  unplug();
  write_state();
  const auto stored = classify_image(samd_.application());
  Role next = Role::bootloader;
  if (stored.valid) next = stored.passthrough ? Role::passthrough : Role::application;
  passthrough_as_app_ =
      opt_.passthrough_ids == "windows" || (opt_.passthrough_ids == "auto" && stored.windows_build);
  if (next == Role::application && !stored.version.empty()) console_.set_firmware(stored.version);
  schedule(opt_.settle, [this, next] { enumerate(next); });
}

void EmulatedDevice::on_client_closed(speed_t speed) {
  // The 1200-baud touch: the application (or the passthrough image) restarts the chip into its
  // bootloader when a client closes the port at that speed.
  if (speed == B1200 && role_ != Role::bootloader) {
    unplug();
    write_state();
    schedule(opt_.settle, [this] { enumerate(Role::bootloader); });
    return;
  }
  // A new session starts with the next open.
  lines_.clear();
  in_bridge_ = false;
  nrf_.reset_session();
  esp_.reset_session();
}

EmulatedDevice::Clock::duration EmulatedDevice::wire_time(std::size_t bytes) const {
  // Ten bits a byte: start, eight data bits, stop.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(bytes) * 10.0 / static_cast<double>(opt_.pace_baud)));
}

void EmulatedDevice::service_port() {
  const auto now = Clock::now();
  const bool paced = opt_.pace_baud > 0;
  // A paced line takes the next bytes in once the previous ones have crossed it.
  const bool rx_open = !paced || now >= rx_free_;
  pollfd p{port_->master, static_cast<short>(rx_open ? POLLIN : 0), 0};
  if (!out_.empty()) p.events |= POLLOUT;
  Clock::duration wait = POLL_STEP;
  for (const auto& t : timers_) wait = std::min(wait, t.due - now);
  if (!rx_open) wait = std::min(wait, rx_free_ - now);
  // To the nanosecond: a paced line wakes every chunk, and late wake-ups would slow it.
  const auto ns =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const int r = ::ppoll(&p, 1, &ts, nullptr);
  if (r < 0) {
    if (errno == EINTR) return;
    fail("poll");
  }
  termios t{};
  const bool have_speed = ::tcgetattr(port_->master, &t) == 0;
  if (r > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) {
    // No client has the port open.
    if (!port_->client_open) {
      std::this_thread::sleep_for(POLL_STEP);
      return;
    }
    // What the client wrote before it closed reaches the device before the close does, as on a
    // real line, whose close waits for the output to drain: a paced line first carries what is
    // still crossing it or waiting behind (only then is the hang-up alone), and the bytes that
    // have crossed land now. Otherwise they would land in the next session (a commit byte at the
    // head of the next client's first console line).
    if (!rx_open) {
      std::this_thread::sleep_for(wait);
      return;
    }
    const int generation = port_->generation;
    run_timers();
    if (!port_ || port_->generation != generation) return;  // those bytes unplugged the device
    port_->client_open = false;
    on_client_closed(have_speed ? ::cfgetospeed(&t) : port_->speed);
    return;
  }
  port_->client_open = true;
  if (have_speed) port_->speed = ::cfgetospeed(&t);
  if (r > 0 && (p.revents & POLLOUT)) flush_output();
  if (r > 0 && (p.revents & POLLIN)) {
    char buf[4096];
    const ssize_t n = ::read(port_->master, buf, paced ? PACE_CHUNK : sizeof buf);
    if (n <= 0) return;
    if (!paced) return on_bytes(std::string_view(buf, static_cast<std::size_t>(n)));
    // The bytes reach the device when their last one has crossed the line. Bytes that were
    // already waiting behind the previous ones follow them without a gap, however late this
    // loop woke up.
    const auto at = Clock::now();
    const auto start = rx_backlog_ ? rx_free_ : at;
    rx_free_ = start + wire_time(static_cast<std::size_t>(n));
    int waiting = 0;
    rx_backlog_ = ::ioctl(port_->master, FIONREAD, &waiting) == 0 && waiting > 0;
    // At a fixed time: chunks must reach the loader in the order they were read.
    schedule_at(rx_free_, [this, generation = port_->generation,
                           b = std::string(buf, static_cast<std::size_t>(n))] {
      if (port_ && port_->generation == generation) on_bytes(b);
    });
  }
}

void EmulatedDevice::run(const std::atomic<bool>& stop, std::atomic<bool>& dump,
                         std::atomic<bool>& replug) {
  passthrough_as_app_ = opt_.passthrough_ids == "windows";
  enumerate(opt_.mode == "boot"    ? Role::bootloader
            : opt_.mode == "stuck" ? Role::passthrough
                                   : Role::application);
  if (opt_.drop_after) {
    schedule(*opt_.drop_after, [this] { drop(); });
  }
  while (!stop.load()) {
    if (dump.exchange(false)) write_state();
    if (replug.exchange(false) && port_) {
      const Role role = role_;
      unplug();
      schedule(opt_.return_after.value_or(500ms), [this, role] { enumerate(role); });
    }
    run_timers();
    if (port_) {
      service_port();
    } else {
      std::this_thread::sleep_for(POLL_STEP);
    }
  }
  port_.reset();
  publish();
  write_state();
}

void EmulatedDevice::write_state() const {
  if (opt_.state_dir.empty()) return;
  const auto& dir = opt_.state_dir;
  const auto samd = samd_.bytes();
  replace_file(dir / "samd_flash.bin",
               std::string_view(reinterpret_cast<const char*>(samd.data()), samd.size()));
  replace_file(dir / "nrf_flash.bin", as_text(nrf_.flash()));
  replace_file(dir / "esp_flash.bin", as_text(esp_.flash()));

  const auto id = console_.identity();
  const auto app = samd_.application();
  nlohmann::ordered_json s;
  s["mode"] = mode_text();
  s["bootloader_intact"] = samd_.bootloader_intact();
  s["app_base"] = SAMD_APP_BASE;
  s["app_sha256"] = digest_hex(DigestAlgorithm::sha256, app);
  s["app_size"] = app.size();
  s["app_version"] = classify_image(app).version;
  s["esp_md5"] = digest_hex(DigestAlgorithm::md5, esp_.written_image());
  s["nrf_soft_sha256"] =
      digest_hex(DigestAlgorithm::sha256, nrf_.region(NRF_SOFT_BASE, NRF_FIRM_BASE));
  s["nrf_firm_sha256"] =
      digest_hex(DigestAlgorithm::sha256, nrf_.region(NRF_FIRM_BASE, NRF_FLASH_SIZE));
  s["wifi_version"] = wifi_version().value_or("");
  s["ble_version"] = ble_version().value_or("");
  s["name"] = id.name;
  s["serial"] = id.device_id;
  s["firmware"] = id.firmware;
  s["lite"] = opt_.lite;
  s["port"] = port_ ? port_->link.string() : "";
  s["commands"] = commands_;
  replace_file(dir / "summary.json", s.dump(2) + "\n");
}

}  // namespace orvane::emu
