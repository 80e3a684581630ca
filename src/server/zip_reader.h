#pragma once
// A reader of the ZIP archives of the zip catalog, on zlib's inflate. The archive comes from the
// server and is treated as hostile: every offset and size is checked against the file, each
// local header against its central directory entry, and each entry's data against its declared
// size and CRC-32 as it is read. Stored and deflated entries only; ZIP64, encrypted entries and
// archives spanning several disks are refused.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Every refusal of an archive; the message begins with "zip: ".
struct ZipError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ZipReader {
 public:
  struct Entry {
    std::string name;  // as stored, raw bytes
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;         // declared uncompressed size
    std::uint64_t data_offset = 0;  // of the entry's data in the file, past its local header
  };

  // Opens the archive and reads its end record; throws ZipError.
  explicit ZipReader(const std::filesystem::path& path);

  // The number of entries the end record announces, before anything else is read: a caller
  // refuses too many entries without parsing them.
  std::size_t announced_entries() const { return announced_; }

  // The central directory, in archive order, each entry checked against its local header.
  // Throws ZipError.
  const std::vector<Entry>& entries();

  // The entry's data, handed to `out` piece by piece: at most its declared size, and it must
  // match that size and its CRC-32, else ZipError (after some pieces may have gone out).
  void read(const Entry& entry, const std::function<void(std::string_view)>& out);

 private:
  void read_at(std::uint64_t offset, char* out, std::uint64_t size);
  std::string bytes_at(std::uint64_t offset, std::uint64_t size);
  void check_local_header(Entry& entry, std::uint16_t flags, std::uint64_t local_offset);

  std::ifstream in_;
  std::uint64_t file_size_ = 0;
  std::size_t announced_ = 0;
  std::uint64_t directory_offset_ = 0;
  std::uint64_t directory_size_ = 0;
  bool parsed_ = false;
  std::vector<Entry> entries_;
};

}  // namespace orvane
