#pragma once
// The serial layer: the single way the program lists and opens serial ports (so a fault
// injection can sit in one place). Real ports and pseudo-terminals behave alike.
//
// On Windows every port is opened, and re-configured, with RTS and DTR not asserted
// (RTS_CONTROL_DISABLE / DTR_CONTROL_DISABLE, no hardware flow control): that is the Windows
// implementation's job. The POSIX implementation leaves the modem lines as the driver sets them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  SerialError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  // The system's error number behind the failure (errno: EACCES, EBUSY, ENOENT, ...), 0 when
  // there is none (time-out, closed port).
  int code() const { return code_; }

 private:
  int code_ = 0;
};

struct SerialSettings {
  int baud = 115200;  // always 8 data bits, no parity, one stop bit
  // Longest wait of one read for the bytes asked; nullopt blocks until they all arrive.
  std::optional<std::chrono::milliseconds> read_timeout = std::chrono::milliseconds(1000);
  // Longest wait of one write; nullopt blocks until written.
  std::optional<std::chrono::milliseconds> write_timeout = std::nullopt;
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual const std::string& path() const = 0;
  virtual bool is_open() const = 0;
  // Bytes received and not yet read. Throws SerialError when the port has failed.
  virtual std::size_t bytes_waiting() = 0;
  // Waits until `max` bytes arrived or the read time-out ran out, and returns what arrived
  // (empty on time-out or after cancel_read). Throws SerialError when the port fails or is
  // closed. Safe to call while another thread writes.
  virtual std::string read(std::size_t max) = 0;
  // Writes all bytes within the write time-out; throws SerialError on failure or time-out.
  virtual void write(std::string_view data) = 0;
  // Makes a read pending in another thread return at once (empty).
  virtual void cancel_read() = 0;
  virtual void set_baud(int baud) = 0;
  virtual void set_read_timeout(std::optional<std::chrono::milliseconds> t) = 0;
  // Idempotent; safe while another thread is inside read (that read then returns or throws).
  virtual void close() = 0;
};

struct PortInfo {
  std::string path;
  // Four lowercase hexadecimal digits; absent for ports without USB ids.
  std::optional<std::string> vid;
  std::optional<std::string> pid;
  // USB serial number and product description, where the port reports them.
  std::optional<std::string> serial_number = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  // Where the device sits on the USB tree (the hub port path, "1-1.2" on Linux), where the
  // system tells it. It stays the same while the device re-enumerates under another identity,
  // which is what tells several devices apart through their mode changes.
  std::optional<std::string> location = std::nullopt;
};

// Lists the machine's serial ports, in the platform's order. When EMULATED_BUS_ENV names a
// file, the listing is the emulated USB bus that file describes instead (see read_emulated_bus).
// Once the unplug injection fired (platform/unplug_sim.h), its port is left out.
std::vector<PortInfo> list_serial_ports();
// The same without the unplug injection: the layer's own listing.
std::vector<PortInfo> list_real_serial_ports();

// The switch may name several bus files, one per emulator, read together as one bus. They are
// separated as the system separates the folders of PATH (':', ';' on Windows, whose paths hold
// a ':' after the drive letter).
inline constexpr const char* EMULATED_BUS_ENV = "ORVANE_EMULATED_BUS";
// An emulated USB bus file, as the device emulator writes it (atomically, at every change):
//   {"ports": [{"path": "/dev/pts/3", "vid": "a380", "pid": "f085",
//               "serial": "...", "description": "...", "location": "1-1.2"}]}
// "vid" and "pid" are four lowercase hexadecimal digits or absent; "serial", "description" and
// "location" may be absent. A missing file is an empty bus (no device plugged in). An optional
// "life_lock": "<file name>" names the writer's LifeLock beside the bus file: when nobody holds
// it (the emulator was killed), the bus is empty. Throws SerialError when the file cannot be read
// or does not have this form.
std::vector<PortInfo> read_emulated_bus(const std::string& file);
// The ports of every bus file of `files` (separated by `separator`; empty names are skipped), in
// the order of the files. Throws as read_emulated_bus for the first file that cannot be read.
std::vector<PortInfo> read_emulated_buses(const std::string& files, char separator);
// Opens a port; throws SerialError with the system's reason when it cannot (and, when the user
// lacks the right to open it, what to do about it). Input that arrived before the open is
// discarded. With the unplug injection enabled, reads and writes of the port fail with ENXIO
// once it fired on this path.
std::unique_ptr<SerialPort> open_serial_port(const std::string& path, const SerialSettings& s);
// The same without the unplug injection's checks (the platform's own port).
std::unique_ptr<SerialPort> open_real_serial_port(const std::string& path, const SerialSettings& s);
// Whether this system's serial ports can be set to `baud` (asked before a peer is told to
// switch to it, as a rate the port then refuses leaves the two unable to talk).
bool serial_baud_settable(int baud);
// What a user who may not open `path` can do: the udev rule, or the group that owns the port.
std::string port_permission_advice(const std::string& path);

// What a module receives to reach the ports, so tests can script them. A composition root owns
// the one the program uses.
struct SerialLayer {
  std::function<std::vector<PortInfo>()> list = list_serial_ports;
  std::function<std::unique_ptr<SerialPort>(const std::string&, const SerialSettings&)> open =
      open_serial_port;
};

// Four lowercase hexadecimal digits, zero-padded ("a380", "000b").
std::string usb_id_text(unsigned value);

}  // namespace orvane
