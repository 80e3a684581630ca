// The archive reader on archives of another writer (Python's zipfile) and on hostile structures:
// what it refuses, it refuses before anything is extracted, and no entry yields more than its
// declared size.
#include "server/zip_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.h"
#include "server/downloads.h"
#include "server/zip_builder.h"
#include "support/firmware_fixture.h"

namespace orvane {
namespace {

using test::put16;
using test::put32;
using test::TempDir;
using test::zip_archive;
using ::testing::HasSubstr;

// Reads the whole file as raw bytes; binary mode keeps line endings unchanged on every platform,
// so extracted files compare byte for byte.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns reproducible bytes, each (i*7 + i/300) % 251: i=1 gives 7, and i=300 gives (2100+1) %
// 251 = 93. Two calls with the same n always return identical content, so an extracted file can be
// compared against the source.
std::string data(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 300) % 251);
  return s;
}

// Python writes three archives into the temp folder. Two use layouts this code's own builder does
// not: a seekable one with an archive comment, and a streamed one with data descriptors. The third
// forces ZIP64 on a one-byte entry.
TEST(ZipReader, ReadsTheArchivesOfAnotherWriter) {
#ifdef _WIN32
  GTEST_SKIP()
      << "on Linux only: the other writer is Python's zipfile, a program of the Linux host";
#endif
  TempDir dir;
  test::write_file(dir / "payload.bin", data(200000));
  // Stored and deflated entries with a comment; then the same written to a stream that cannot
  // seek, where each entry's sizes and CRC follow its data (data descriptors).
  const char* script = R"(
import sys, zipfile
d = sys.argv[1]
payload = open(d + '/payload.bin', 'rb').read()
def fill(z):
    z.writestr('manifest.json', '{"files":{}}', compress_type=zipfile.ZIP_STORED)
    z.writestr('a.bin', payload, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    z.writestr('empty.bin', b'', compress_type=zipfile.ZIP_DEFLATED)
with zipfile.ZipFile(d + '/seekable.zip', 'w') as z:
    fill(z)
    z.comment = b'a comment'
class Stream:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(d + '/stream.zip', 'wb') as f:
    with zipfile.ZipFile(Stream(f), 'w') as z:
        fill(z)
with zipfile.ZipFile(d + '/zip64.zip', 'w') as z:
    with z.open('a.bin', 'w', force_zip64=True) as w:
        w.write(b'x')
)";
  // The folder path is passed as sys.argv[1]. The 60-second limit keeps a stuck interpreter from
  // hanging the suite.
  const ProcessResult r =
      run_process({"python3", "-c", script, dir.path().string()}, std::chrono::seconds(60));
  // Stops here if python3 is missing or the script failed; its output is printed to show why.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // Both layouts must extract to the same three files, so the reader cannot depend on sizes being
  // known before the data.
  for (const char* name : {"seekable.zip", "stream.zip"}) {
    SCOPED_TRACE(name);
    const auto out = dir / (std::string(name) + ".out");
    safe_extract(dir / name, out);
    EXPECT_EQ(read(out / "manifest.json"), "{\"files\":{}}");
    EXPECT_EQ(read(out / "a.bin"), read(dir / "payload.bin"));
    // A zero-length deflated entry must still produce a real, empty file, not be skipped.
    EXPECT_TRUE(std::filesystem::is_regular_file(out / "empty.bin"));
    EXPECT_EQ(read(out / "empty.bin"), "");
  }
  // Any archive with ZIP64 records is refused as a whole, even when the entry itself is tiny.
  try {
    safe_extract(dir / "zip64.zip", dir / "zip64.out");
    ADD_FAILURE() << "ZIP64 extracted";
  } catch (const ZipError& e) {
    EXPECT_STREQ(e.what(), "zip: ZIP64 non pris en charge");
  }
  // The refusal comes before the output folder is even created.
  EXPECT_FALSE(std::filesystem::exists(dir / "zip64.out"));
}

// Each case patches one field of a known-good archive and must raise a ZipError naming the fault.
// None may leave an output folder behind. The offsets are those of the standard ZIP layout: local
// header fields at 8, 14, 18 and the name at 30; central entry fields at CD+10, +20, +24, +28,
// +42; end record fields at END+4, +8, +10, +12, +16, +20.
TEST(ZipReader, HostileStructuresAreRefusedBeforeAnythingIsWritten) {
  // One stored entry "a.bin" holding "hello": local header at 0, data at 35, central directory
  // at 40, end record at 91.
  const std::string valid = zip_archive({{"a.bin", "hello"}});
  // 113 = 30-byte local header + 5-byte name + 5 data bytes (ends at 40) + 46-byte central entry +
  // 5-byte name (ends at 91) + 22-byte end record.
  ASSERT_EQ(valid.size(), 113u);
  constexpr std::size_t CD = 40, END = 91;
  // Works on a copy, so every case starts from the same intact archive.
  const auto damaged = [&](auto&& change) {
    std::string s = valid;
    change(s);
    return s;
  };
  // `what` labels the failure, and `error` is a substring the ZipError message must contain.
  const struct {
    const char* what;
    std::string archive;
    const char* error;
  } cases[] = {
      {"empty file", "", "zip: pas une archive zip"},
      {"cut before the end record", valid.substr(0, END + 10), "zip: pas une archive zip"},
      {"comment longer than the file", damaged([&](std::string& s) { put16(s, END + 20, 1); }),
       "zip: pas une archive zip"},
      {"directory past the end record",
       damaged([&](std::string& s) { put32(s, END + 16, CD + 10); }),
       "zip: répertoire central hors de l'archive"},
      {"directory size past the end record",
       damaged([&](std::string& s) { put32(s, END + 12, 0xfffffff0u); }),
       "zip: répertoire central hors de l'archive"},
      {"more entries announced than held", damaged([&](std::string& s) {
         // Both entry counts are raised together, so they still agree with each other and only
         // disagree with the one entry the directory really holds.
         put16(s, END + 8, 2);
         put16(s, END + 10, 2);
       }),
       "zip: répertoire central illisible"},
      {"name running out of the directory",
       damaged([&](std::string& s) { put16(s, CD + 28, 200); }),
       "zip: répertoire central illisible"},
      {"local header past the directory", damaged([&](std::string& s) { put32(s, CD + 42, CD); }),
       "zip: en-tête local hors de l'archive"},
      {"data running into the directory", damaged([&](std::string& s) {
         // The local and central compressed sizes are both set to 6, so the two headers agree. The
         // data would then run from 35 to 41, across the directory at 40.
         put32(s, 18, 6);
         put32(s, CD + 20, 6);
       }),
       "zip: en-tête local hors de l'archive"},
      {"local name differs", damaged([&](std::string& s) { s[30] = 'b'; }),
       "zip: en-tête local incohérent 'a.bin'"},
      {"local CRC differs", damaged([&](std::string& s) { put32(s, 14, 1); }),
       "zip: en-tête local incohérent 'a.bin'"},
      {"local method differs", damaged([&](std::string& s) { put16(s, 8, 8); }),
       "zip: en-tête local incohérent 'a.bin'"},
      {"no local signature", damaged([&](std::string& s) { s[0] = 'Q'; }),
       "zip: en-tête local illisible 'a.bin'"},
      {"encrypted", zip_archive({{"a.bin", "hello", std::nullopt, std::nullopt, false, 1}}),
       "zip: entrée chiffrée refusée 'a.bin'"},
      {"bzip2", damaged([&](std::string& s) {
         // Method 12 goes into both headers, so the consistency check passes and the method itself
         // is what gets refused.
         put16(s, CD + 10, 12);
         put16(s, 8, 12);
       }),
       "zip: méthode de compression 12 non prise en charge 'a.bin'"},
      {"ZIP64 directory offset", damaged([&](std::string& s) { put32(s, END + 16, 0xffffffffu); }),
       "zip: ZIP64 non pris en charge"},
      {"ZIP64 entry size", damaged([&](std::string& s) { put32(s, CD + 24, 0xffffffffu); }),
       "zip: ZIP64 non pris en charge"},
      {"ZIP64 locator", damaged([&](std::string& s) {
         // A 20-byte record that starts with the ZIP64 end-locator signature and is otherwise
         // zero.
         std::string locator(20, '\0');
         put32(locator, 0, 0x07064b50);
         // It is inserted right before the end record, where a ZIP64 locator sits. The end record
         // moves by 20 bytes, but its own fields still point at the intact directory.
         s.insert(END, locator);
       }),
       "zip: ZIP64 non pris en charge"},
      {"second disk", damaged([&](std::string& s) { put16(s, END + 4, 1); }),
       "zip: archive sur plusieurs disques non prise en charge"},
  };
  // Each case gets its own temp folder, so one case's output cannot make a later exists check
  // fail.
  for (const auto& c : cases) {
    TempDir dir;
    test::write_file(dir / "a.zip", c.archive);
    try {
      safe_extract(dir / "a.zip", dir / "out");
      ADD_FAILURE() << c.what << ": extracted";
    } catch (const ZipError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << c.what;
  }
}

// Here the directory is valid, so ZipReader opens the archive and the fault only shows while an
// entry's data is streamed. The callback counts every byte handed out before the error.
TEST(ZipReader, DeflatedDataIsCheckedAndNeverYieldsMoreThanDeclared) {
  TempDir dir;
  // 8 MiB of zeros deflate to about 8 KiB: declared as 10 bytes, at most 10 come out.
  const std::string zeros(8u << 20, '\0');
  const std::string text = data(5000);
  const struct {
    const char* what;
    std::string archive;
    const char* error;
    // For the bomb, this is the declared size, not the real one.
    std::size_t most;  // bytes handed out at most
  } cases[] = {
      {"bomb declared small", zip_archive({{"a.bin", zeros, 10u, std::nullopt, true}}),
       "zip: entrée plus longue que déclarée 'a.bin'", 10},
      {"declared larger", zip_archive({{"a.bin", text, 5001u, std::nullopt, true}}),
       "zip: entrée plus courte que déclarée 'a.bin'", 5000},
      {"wrong CRC", zip_archive({{"a.bin", text, std::nullopt, 7u, true}}),
       "zip: CRC incorrect pour 'a.bin'", 5000},
      {"cut deflate stream",
       [&] {
         // The entry keeps its declared sizes but loses the end of its compressed data.
         std::string s = zip_archive({{"a.bin", text, std::nullopt, std::nullopt, true}});
         // Compressed size of the text; the helper is taken to produce the same stream the archive
         // holds.
         const std::uint32_t size = static_cast<std::uint32_t>(test::raw_deflate(text).size());
         // The central entry starts right after the 35-byte local header and the compressed data.
         const std::size_t cd = 35 + size;
         // Halves both compressed-size fields, local and central, so they still agree. The reader
         // then reaches the end of the declared data before the deflate stream ends.
         put32(s, 18, size / 2);
         put32(s, cd + 20, size / 2);
         return s;
       }(),
       "zip: données compressées tronquées 'a.bin'", 5000},
      {"not deflate data",
       [&] {
         std::string s = zip_archive({{"a.bin", text, std::nullopt, std::nullopt, true}});
         // Byte 35 is the first byte of the compressed data. 0xff sets the final-block bit and
         // block type 3, which deflate reserves.
         s[35] = static_cast<char>(0xff);  // a block type that does not exist
         return s;
       }(),
       "zip: données compressées invalides 'a.bin'", 5000},
  };
  // Every case rewrites the same a.zip in the shared folder.
  for (const auto& c : cases) {
    test::write_file(dir / "a.zip", c.archive);
    // Opening must succeed, since the one entry is intact in the directory.
    ZipReader zip(dir / "a.zip");
    ASSERT_EQ(zip.entries().size(), 1u) << c.what;
    std::size_t out = 0;
    try {
      zip.read(zip.entries()[0], [&out](std::string_view d) { out += d.size(); });
      ADD_FAILURE() << c.what << ": read";
    } catch (const ZipError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.what;
    }
    // Even on failure the count stays bounded: the bomb inflates to 8 MiB but may hand out no more
    // than its declared 10 bytes.
    EXPECT_LE(out, c.most) << c.what;
  }
}

}  // namespace
}  // namespace orvane
