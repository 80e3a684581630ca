#pragma once
// Writes ZIP archives byte by byte (stored or deflated entries), so tests can declare any size,
// CRC, name or flag that a hostile server might send.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<std::uint32_t> declared_size = std::nullopt;  // default: the data's size
  std::optional<std::uint32_t> crc = std::nullopt;            // default: the data's CRC-32
  bool deflated = false;
  std::uint16_t flags = 0;
};

// Raw deflate data, as a ZIP entry holds it.
inline std::string raw_deflate(const std::string& in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Little-endian fields written over an archive's bytes, for damage done by hand.
inline void put16(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
  put16(s, at, v & 0xffff);
  put16(s, at + 2, v >> 16);
}

inline std::string zip_archive(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  const auto u16 = [](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  const auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::string data = e.deflated ? raw_deflate(e.data) : e.data;
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto declared = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const auto common = [&](std::string& s) {
      u16(s, 20);  // version needed
      u16(s, e.flags);
      u16(s, e.deflated ? 8 : 0);
      u16(s, 0);     // time
      u16(s, 0x21);  // date: 1980-01-01
      u32(s, crc);
      u32(s, size);
      u32(s, declared);
      u16(s, static_cast<std::uint32_t>(e.name.size()));
      u16(s, 0);  // extra
    };
    u32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += data;

    u32(central, 0x02014b50);
    u16(central, 20);  // made by
    common(central);
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, 0);  // external attributes
    u32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

}  // namespace orvane::test
