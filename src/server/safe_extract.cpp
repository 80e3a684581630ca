// Extraction of a zip catalog archive: every entry is checked before anything is written.
#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware/firmware_folder.h"
#include "server/downloads.h"
#include "server/server_text.h"

namespace fs = std::filesystem;

namespace orvane {

namespace {

using ZipError = std::runtime_error;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Entry {
  zip_uint64_t index;
  std::string name;
  zip_uint64_t size;
  zip_uint32_t crc;
};

// Writes one entry, reading at most one byte more than declared to tell an entry that runs on.
void extract_entry(zip_t* za, const Entry& e, const fs::path& file) {
  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, e.index, 0));
  if (!zf) throw ZipError("zip: " + e.name + ": " + zip_strerror(za));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw ZipError("cannot write " + file.string());
  std::vector<char> buf(64 * 1024);
  zip_uint64_t total = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    const zip_uint64_t room = e.size - total + 1;
    const zip_int64_t n = zip_fread(zf.get(), buf.data(), std::min<zip_uint64_t>(buf.size(), room));
    if (n < 0) throw ZipError("zip: " + e.name + ": " + zip_file_strerror(zf.get()));
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (total > e.size) throw ZipError("zip: entrée plus longue que déclarée '" + e.name + "'");
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    out.write(buf.data(), n);
  }
  if (total != e.size) throw ZipError("zip: entrée plus courte que déclarée '" + e.name + "'");
  if (crc != e.crc) throw ZipError("zip: CRC incorrect pour '" + e.name + "'");
  out.close();
  if (!out) throw ZipError("cannot write " + file.string());
}

}  // namespace

void _safe_extract(const fs::path& zip_path, const fs::path& dest_dir) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(
      zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    const std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ZipError("zip: " + msg);
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) throw ZipError("zip: " + std::string(zip_strerror(za.get())));
  if (static_cast<zip_uint64_t>(count) > _MAX_ZIP_ENTRIES)
    throw ZipError("zip: trop d'entrées (" + std::to_string(count) + ")");

  std::vector<Entry> entries;
  zip_uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    const char* raw = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    const std::string name = raw ? raw : "";
    // Entry names become file names as they stand: the whole name must be a safe one.
    if (!raw || unsafe_name_reason(Json(name)) || _safe_name(Json(name)) != name)
      throw ZipError("zip: entrée non sûre '" + printable(name) + "'");
    if (zip_stat_index(za.get(), i, ZIP_FL_ENC_RAW, &st) != 0 ||
        (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_CRC)) != (ZIP_STAT_SIZE | ZIP_STAT_CRC))
      throw ZipError("zip: entrée illisible '" + printable(name) + "'");
    if (st.size > _MAX_ZIP_UNCOMPRESSED - total)
      throw ZipError("zip: taille décompressée excessive (bombe ?)");
    total += st.size;
    entries.push_back({i, name, st.size, st.crc});
  }

  fs::create_directories(dest_dir);
  for (const Entry& e : entries) extract_entry(za.get(), e, dest_dir / e.name);
}

}  // namespace orvane
