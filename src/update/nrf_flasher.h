#pragma once
// STEP-4: the two images of the nRF Bluetooth chip, written through the SAMD application's DAP
// bridge. The bridge answers each chunk frame with one byte, ACK or NACK, mixed into the text
// lines that the device prints; a listener thread sorts the two apart.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/listener_thread.h"
#include "common/types.h"
#include "platform/serial_port.h"
#include "platform/step_context.h"

namespace orvane {

inline constexpr std::size_t CHUNK_SIZE = 512;  // data bytes per frame
inline constexpr int NRF_CHUNK_RETRIES = 4;     // attempts per chunk
inline constexpr std::uint32_t NRF_SOFT_ADDR = 0x0;
inline constexpr std::uint32_t NRF_FIRM_ADDR = 0x26000;

inline constexpr std::uint8_t NRF_ACK = 0x06;
inline constexpr std::uint8_t NRF_NACK = 0x15;
inline constexpr std::uint8_t NRF_CMD_CHUNK = 0x01;
inline constexpr std::uint8_t NRF_CMD_COMMIT = 0x02;
inline constexpr std::uint8_t NRF_CMD_ERASE = 0x03;
inline constexpr std::string_view NRF_HANDSHAKE = "DAP\n";

struct NrfTimings {
  std::chrono::milliseconds ack_timeout{2000};      // wait for a chunk's reply byte
  std::chrono::milliseconds retry_pause{50};        // between two attempts of a chunk
  std::chrono::milliseconds after_open{3000};       // the application settles on the new port
  std::chrono::milliseconds after_handshake{2000};  // the bridge attaches to the chip
  std::chrono::milliseconds after_erase{2000};      // the chip erases
  // After the last chunk: an answer that still comes (a late NACK, one answer too many) stops
  // the commit.
  std::chrono::milliseconds before_commit{2000};
  std::chrono::milliseconds read_timeout{2000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds listener_join{1000};  // longest wait for the listener to end
};

using PortHolderFn = std::function<std::optional<std::string>(const std::string& port_path)>;

struct NrfOptions {
  PortHolderFn port_holder;  // null: find_port_holder through the step's context
  NrfTimings timings;
};

// One image file: a JSON array of integers 0 to 255. Throws "[NRFFLASH] ..." for anything else.
std::vector<std::uint8_t> read_nrf_image(const std::filesystem::path& path);

// The frame that writes `data` (1 to CHUNK_SIZE bytes) at `addr`: command, address and length
// little-endian, the data, and the XOR of all of them.
std::string build_chunk_frame(std::uint32_t addr, std::span<const std::uint8_t> data);

// The `run` of STEP-4. Throws only when an image file cannot be read or parsed; every other
// failure is an "[ERROR]" line.
void flash_nrf(const StepContext& io, const std::string& port_path,
               const std::filesystem::path& nrffirm_path, const std::filesystem::path& nrfsoft_path,
               const LogFn& log, const NrfOptions& options = {});

class NrfFlasher {
 public:
  // Takes an open port and starts the listener at once.
  NrfFlasher(std::shared_ptr<SerialPort> port, LogFn log, NrfTimings timings = {});
  // Stops the listener and waits for it (bounded) if that was not done yet.
  ~NrfFlasher();
  NrfFlasher(const NrfFlasher&) = delete;
  NrfFlasher& operator=(const NrfFlasher&) = delete;

  // Sends one image in chunk frames from `addr`; `label` is "soft" or "firm". A chunk refused
  // or unanswered four times ends the block with an "[ERROR]" line. True when every chunk got its
  // own ACK. Once the answers have fallen out of step with the frames, it sends nothing more.
  // Write failures throw.
  bool send_block(std::span<const std::uint8_t> data, std::uint32_t addr, const std::string& label);
  // Writes the commit, unless an answer that comes after the last chunk's ACK, within the
  // before_commit time, is a NACK or one answer too many; then it logs the error and returns
  // false.
  bool commit();
  // Tells the listener to stop and cancels its read.
  void close();
  // Waits for the listener to end, at most the listener_join time. True when it ended; otherwise
  // it is left to finish on its own (closing the port ends its read).
  bool join();

  // The oldest reply byte not yet taken, or nothing when none arrives within `timeout`.
  std::optional<std::uint8_t> wait_ack(
      std::chrono::milliseconds timeout = std::chrono::milliseconds{2000});
  static std::uint8_t compute_crc(std::string_view bytes);

 private:
  struct Shared;
  enum class Reply { ack, nack, untied, none };
  // An answer that cannot be tied to one chunk, or one that answers no frame at all.
  struct OutOfStep {
    std::string detail;
  };
  struct Sent {
    std::size_t chunk;
    std::uint32_t addr;
  };
  struct Answer {
    std::uint8_t byte;
    bool tied;           // every frame it may answer is one of the chunk's
    std::string others;  // otherwise, the other chunks it may answer
  };

  // Up to NRF_CHUNK_RETRIES attempts of one frame, with the retry lines: ack, or the worst
  // failure seen. Throws OutOfStep.
  Reply exchange(const std::string& frame, std::uint32_t addr);
  // The next answer, seen from `chunk`, or nothing when none comes within `timeout`. A NACK that
  // cannot be tied to `chunk`, or an answer beyond the frames sent, throws OutOfStep.
  std::optional<Answer> next_answer(std::size_t chunk, std::chrono::milliseconds timeout);
  // Drops the queued replies, with a line when there were any.
  void drop_replies();
  void report_failed_chunk(std::uint32_t addr, Reply worst);
  void report_out_of_step(const OutOfStep& e);

  std::shared_ptr<Shared> shared_;
  NrfTimings timings_;
  ListenerThread listener_;  // reads for shared_ from the start
  // The worker's record of the exchange. The bridge answers the frames in the order they came,
  // but an answer may come late or never: the k-th answer is that of the k-th frame sent or of
  // a later one.
  std::vector<Sent> sent_;   // every frame written, in order
  std::size_t answers_ = 0;  // answers taken so far
  std::size_t chunks_ = 0;   // chunks begun
  bool out_of_step_ = false;
};

}  // namespace orvane
