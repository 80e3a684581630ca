// Extraction of a zip catalog archive: every entry is checked before anything is written.
#include <fstream>
#include <string>
#include <vector>

#include "firmware/firmware_folder.h"
#include "server/downloads.h"
#include "server/server_text.h"
#include "server/zip_reader.h"

namespace fs = std::filesystem;

namespace orvane {

void safe_extract(const fs::path& zip_path, const fs::path& dest_dir) {
  ZipReader zip(zip_path);
  if (zip.announced_entries() > MAX_ZIP_ENTRIES)
    throw ZipError("zip: trop d'entrées (" + std::to_string(zip.announced_entries()) + ")");

  std::uint64_t total = 0;
  for (const ZipReader::Entry& e : zip.entries()) {
    // Entry names become file names as they stand: the whole name must be a safe one.
    if (unsafe_name_reason(Json(e.name)) || safe_name(Json(e.name)) != e.name)
      throw ZipError("zip: entrée non sûre '" + printable(e.name) + "'");
    if (e.size > MAX_ZIP_UNCOMPRESSED - total)
      throw ZipError("zip: taille décompressée excessive (bombe ?)");
    total += e.size;
  }

  fs::create_directories(dest_dir);
  for (const ZipReader::Entry& e : zip.entries()) {
    const fs::path file = dest_dir / e.name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw ZipError("cannot write " + file.string());
    zip.read(e, [&out](std::string_view data) {
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    });
    out.close();
    if (!out) throw ZipError("cannot write " + file.string());
  }
}

}  // namespace orvane
