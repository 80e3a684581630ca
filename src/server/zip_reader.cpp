/*
 * Parses a ZIP file from its end backwards. The constructor finds and checks the end record.
 * entries() reads the central directory it points to and checks each local header. read() streams
 * one stored or raw-deflated entry through EntryOutput, which caps and verifies its length and
 * CRC-32. All file access goes through read_at and bytes_at, which bound each offset and size by
 * the file size before seeking, and every refusal is a ZipError thrown by refuse. read() needs an
 * entry returned by entries(), since that is what sets its data offset.
 */
#include "server/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace orvane {

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
// Fixed record sizes of the ZIP format, before any variable-length name, extra field or comment.
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
// The comment length field is 16 bits wide, so the end record lies within the last 22 + 65535
// bytes.
constexpr std::size_t MAX_COMMENT = 0xffff;
constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
constexpr std::uint16_t FLAG_ENCRYPTED = 1u << 0;
constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 1u << 3;
// Shared size of the compressed input buffer and the inflate output buffer.
constexpr std::size_t CHUNK = 64 * 1024;

// Little-endian, as ZIP stores numbers. There is no bounds check, so callers keep at + 1 within b.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

[[noreturn]] void refuse(const std::string& what) {
  throw ZipError("zip: " + what);
}

[[noreturn]] void refuse(const std::string& what, const std::string& name) {
  refuse(what + " '" + name + "'");
}

[[noreturn]] void zip64() {
  refuse("ZIP64 non pris en charge");
}

// The entry's bytes on their way out: never more than declared, then the size and CRC-32 checked.
class EntryOutput {
 public:
  EntryOutput(const ZipReader::Entry& e, const std::function<void(std::string_view)>& out)
      : e_(e), out_(out) {}

  void put(const char* data, std::size_t n) {
    if (n == 0) return;
    // total_ never exceeds e_.size, so the subtraction cannot wrap. With size 10, total 8 and n 3,
    // 3 > 2 refuses before any of those bytes reach out_.
    if (n > e_.size - total_) refuse("entrée plus longue que déclarée", e_.name);
    total_ += n;
    // The CRC is kept running across pieces. n is at most CHUNK, so the uInt cast keeps it whole.
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    out_(std::string_view(data, n));
  }
  void finish() const {
    // Length is checked before CRC, so a short entry is reported as short rather than as a CRC
    // mismatch.
    if (total_ != e_.size) refuse("entrée plus courte que déclarée", e_.name);
    if (crc_ != e_.crc) refuse("CRC incorrect pour", e_.name);
  }

 private:
  const ZipReader::Entry& e_;
  const std::function<void(std::string_view)>& out_;
  std::uint64_t total_ = 0;
  // zlib's starting CRC value.
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

// Deleter for the unique_ptr in read(): any refusal thrown during inflation still ends the stream
// and frees it.
struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};

}  // namespace

ZipReader::ZipReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
  if (!in_) refuse("archive illisible");
  in_.seekg(0, std::ios::end);
  const auto end = in_.tellg();
  if (!in_ || end < 0) refuse("archive illisible");
  file_size_ = static_cast<std::uint64_t>(end);
  // Even an empty archive holds a 22-byte end record.
  if (file_size_ < END_RECORD_SIZE) refuse("pas une archive zip");

  // The end record closes the file, followed only by its comment.
  const std::uint64_t tail_size =
      std::min<std::uint64_t>(file_size_, END_RECORD_SIZE + MAX_COMMENT);
  // With a 1000-byte file the whole file is the tail (offset 0); with a 100000-byte file the tail
  // is its last 65557 bytes.
  const std::uint64_t tail_offset = file_size_ - tail_size;
  const std::string tail = bytes_at(tail_offset, tail_size);
  // The scan starts at the last place a record fits and moves backwards, so the record nearest the
  // end wins.
  std::size_t at = tail.size() - END_RECORD_SIZE;
  for (;; --at) {
    // The comment length must end the record exactly at end of file. In a 100-byte tail, a record
    // at 70 needs a comment length of 8, since 70 + 22 + 8 = 100. This keeps a signature inside a
    // comment from being taken for the record.
    if (u32(tail, at) == END_SIGNATURE && at + END_RECORD_SIZE + u16(tail, at + 20) == tail.size())
      break;
    // Testing at 0 before leaving keeps position 0 in the scan and stops the size_t from wrapping.
    if (at == 0) refuse("pas une archive zip");
  }
  const std::uint64_t end_offset = tail_offset + at;
  // A ZIP64 locator sits just before the end record. Its presence means the archive needs ZIP64.
  if (end_offset >= ZIP64_LOCATOR_SIZE &&
      u32(bytes_at(end_offset - ZIP64_LOCATOR_SIZE, 4), 0) == ZIP64_LOCATOR_SIGNATURE)
    zip64();
  const std::string_view rec = std::string_view(tail).substr(at, END_RECORD_SIZE);
  const std::uint16_t disk = u16(rec, 4), directory_disk = u16(rec, 6);
  const std::uint16_t on_disk = u16(rec, 8), total = u16(rec, 10);
  directory_size_ = u32(rec, 12);
  directory_offset_ = u32(rec, 16);
  // These all-ones values mean the true value lies in a ZIP64 record.
  if (total == 0xffff || directory_size_ == 0xffffffff || directory_offset_ == 0xffffffff) zip64();
  if (disk != 0 || directory_disk != 0 || on_disk != total)
    refuse("archive sur plusieurs disques non prise en charge");
  // Both are below 2^32: the sum cannot overflow.
  if (directory_offset_ + directory_size_ > end_offset)
    refuse("répertoire central hors de l'archive");
  // Only the total count is kept. The single-disk check above makes it equal to the count on this
  // disk.
  announced_ = total;
}

const std::vector<ZipReader::Entry>& ZipReader::entries() {
  // Parsed once; later calls return the same vector without reading the file again.
  if (parsed_) return entries_;
  // The whole directory is read at once; the constructor has already placed it inside the file.
  const std::string dir = bytes_at(directory_offset_, directory_size_);
  std::size_t at = 0;
  // The announced count drives the loop, so bytes after the last announced header are ignored.
  for (std::size_t i = 0; i < announced_; ++i) {
    // at never passes dir.size(), because each step is checked below, so the subtraction cannot
    // wrap.
    if (dir.size() - at < CENTRAL_HEADER_SIZE || u32(dir, at) != CENTRAL_SIGNATURE)
      refuse("répertoire central illisible");
    const std::size_t name_size = u16(dir, at + 28);
    // Name, extra field and comment lengths, all of which sit after the fixed 46 bytes.
    const std::size_t rest = name_size + u16(dir, at + 30) + u16(dir, at + 32);
    // Checked before the name is cut out, so substr never reaches past the directory.
    if (dir.size() - at - CENTRAL_HEADER_SIZE < rest) refuse("répertoire central illisible");
    Entry e;
    e.name = dir.substr(at + CENTRAL_HEADER_SIZE, name_size);
    const std::uint16_t flags = u16(dir, at + 8);
    e.method = u16(dir, at + 10);
    e.crc = u32(dir, at + 16);
    e.compressed_size = u32(dir, at + 20);
    e.size = u32(dir, at + 24);
    const std::uint32_t local_offset = u32(dir, at + 42);
    if (e.compressed_size == 0xffffffff || e.size == 0xffffffff || local_offset == 0xffffffff)
      zip64();
    // The entry's starting disk number.
    if (u16(dir, at + 34) != 0) refuse("archive sur plusieurs disques non prise en charge");
    if (flags & FLAG_ENCRYPTED) refuse("entrée chiffrée refusée", e.name);
    if (e.method != STORED && e.method != DEFLATED)
      refuse("méthode de compression " + std::to_string(e.method) + " non prise en charge", e.name);
    // Fills e.data_offset. Entries that fail here never reach entries_.
    check_local_header(e, flags, local_offset);
    entries_.push_back(std::move(e));
    // The next header begins after this one's variable fields.
    at += CENTRAL_HEADER_SIZE + rest;
  }
  parsed_ = true;
  return entries_;
}

void ZipReader::check_local_header(Entry& e, std::uint16_t flags, std::uint64_t local_offset) {
  // Local headers and data lie before the central directory.
  if (local_offset > directory_offset_ || directory_offset_ - local_offset < LOCAL_HEADER_SIZE)
    refuse("en-tête local hors de l'archive", e.name);
  // The bound above guarantees these 30 bytes lie before the directory.
  const std::string h = bytes_at(local_offset, LOCAL_HEADER_SIZE);
  const std::uint16_t local_flags = u16(h, 6);
  const std::uint64_t name_offset = local_offset + LOCAL_HEADER_SIZE;
  // The local extra field may differ in length from the central one, so the data offset comes from
  // the local lengths.
  const std::uint64_t data_offset = name_offset + u16(h, 26) + u16(h, 28);
  if (u32(h, 0) != LOCAL_SIGNATURE) refuse("en-tête local illisible", e.name);
  // The compressed data must also end before the directory. data_offset stays far below 2^64, so
  // the sum cannot overflow.
  if (data_offset > directory_offset_ || directory_offset_ - data_offset < e.compressed_size)
    refuse("en-tête local hors de l'archive", e.name);
  if (local_flags & FLAG_ENCRYPTED) refuse("entrée chiffrée refusée", e.name);
  // A writer may mark only the local header as ZIP64, its sizes then in an extra field.
  if (u32(h, 18) == 0xffffffff || u32(h, 22) == 0xffffffff) zip64();
  // Method, name length and the name bytes themselves must match the central entry.
  bool same = u16(h, 8) == e.method && u16(h, 26) == e.name.size() &&
              bytes_at(name_offset, e.name.size()) == e.name;
  // With a data descriptor the local header may leave the sizes and CRC at zero.
  if (!((flags | local_flags) & FLAG_DATA_DESCRIPTOR))
    same = same && u32(h, 14) == e.crc && u32(h, 18) == e.compressed_size && u32(h, 22) == e.size;
  if (!same) refuse("en-tête local incohérent", e.name);
  // Set only once every check has passed.
  e.data_offset = data_offset;
}

void ZipReader::read(const Entry& e, const std::function<void(std::string_view)>& out) {
  EntryOutput output(e, out);
  std::vector<char> in(CHUNK);
  // Compressed bytes not yet read. The difference from compressed_size is the read position within
  // the data.
  std::uint64_t left = e.compressed_size;
  const auto next_input = [&]() -> std::size_t {
    // For 100000 compressed bytes, 65536 are read at data_offset, then 34464 at data_offset +
    // 65536.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
    read_at(e.data_offset + (e.compressed_size - left), in.data(), n);
    left -= n;
    return n;
  };

  // Stored data is its own output: put refuses when compressed_size exceeds size, and finish
  // refuses when it falls short.
  if (e.method == STORED) {
    while (left > 0) {
      const std::size_t n = next_input();
      output.put(in.data(), n);
    }
    output.finish();
    return;
  }

  // Raw deflate data, without a zlib header.
  std::unique_ptr<z_stream, InflateEnd> z(new z_stream{});
  // Negative window bits select raw deflate in zlib.
  if (inflateInit2(z.get(), -MAX_WBITS) != Z_OK) refuse("inflate indisponible");
  std::vector<char> buf(CHUNK);
  for (;;) {
    // Input is refilled only once used up. Needing more with none left means the stream ended
    // early.
    if (z->avail_in == 0) {
      if (left == 0) refuse("données compressées tronquées", e.name);
      z->avail_in = static_cast<uInt>(next_input());
      z->next_in = reinterpret_cast<Bytef*>(in.data());
    }
    z->next_out = reinterpret_cast<Bytef*>(buf.data());
    z->avail_out = static_cast<uInt>(buf.size());
    // Kept to tell whether this call consumed anything.
    const uInt before_in = z->avail_in;
    const int r = inflate(z.get(), Z_NO_FLUSH);
    const std::size_t produced = buf.size() - z->avail_out;
    // Z_BUF_ERROR only means no progress was possible. The stall test below decides whether that
    // is fatal.
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
      refuse("données compressées invalides", e.name);
    // Every piece goes through the size cap before it reaches the caller.
    output.put(buf.data(), produced);
    if (r == Z_STREAM_END) break;
    // Room to write and input to read, yet nothing moved: the stream is stuck.
    if (produced == 0 && z->avail_in == before_in && z->avail_in != 0)
      refuse("données compressées invalides", e.name);
  }
  output.finish();
}

void ZipReader::read_at(std::uint64_t offset, char* out, std::uint64_t size) {
  if (offset > file_size_ || file_size_ - offset < size) refuse("archive tronquée");
  // Clears a failure or end-of-file state left by an earlier read, which would block this seek.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(out, static_cast<std::streamsize>(size));
  // A short read is refused even when the bounds check passed.
  if (!in_ || static_cast<std::uint64_t>(in_.gcount()) != size) refuse("archive illisible");
}

std::string ZipReader::bytes_at(std::uint64_t offset, std::uint64_t size) {
  // Checked before allocating, so a huge size taken from the archive is refused without an
  // allocation.
  if (offset > file_size_ || file_size_ - offset < size) refuse("archive tronquée");
  std::string out(static_cast<std::size_t>(size), '\0');
  read_at(offset, out.data(), size);
  return out;
}

}  // namespace orvane
