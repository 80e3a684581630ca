/*
 * These tests check how one folder resolves into a FirmwareSet of five path slots, and how a root
 * folder is listed as local versions. In a flat layout the SAMD image is the newest
 * VKT-N_firmware_X.Y.Z.bin by numeric version, and the other slots come from fixed conventional
 * names. A manifest.json can rename slots, but only to plain names inside the folder. When a root
 * holds version subfolders, its own files are ignored. Each subfolder's version comes from its
 * manifest or its newest image, never from the folder name.
 */
#include "firmware/firmware_sets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/firmware_fixture.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using test::TempDir;
using test::write_file;

// Slots hold plain strings, so expected paths are converted the same way before they are compared.
std::string p(const fs::path& path) {
  return path.string();
}

// A complete flat-layout folder for the given system's passthrough image.
void write_flat_annexes(const fs::path& dir) {
  // No SAMD image is written here, so each test chooses its own. Only the non-Windows passthrough
  // variant is written.
  write_file(dir / "NINA_W102-2.0.0.rc.bin");
  write_file(dir / "dataflashfirm.json", "[1,2]");
  write_file(dir / "dataflashsoft.json", "[3]");
  write_file(dir / "passthroughESP32-115200.bin");
}

// Slots are reached by their field names through at(). "samd" is a manifest key and not a slot, so
// at() throws for it. to_json writes the slots in a fixed order that is not alphabetical, and
// unset slots come out as "".
TEST(FirmwareSet, SlotAccessAndJsonOrder) {
  FirmwareSet s;
  s.at("bossac") = "/b";
  s.at("passthr") = "/p";
  EXPECT_EQ(s.bossac, "/b");
  EXPECT_EQ(s.to_json().dump(),
            R"({"passthr":"/p","espflash":"","bossac":"/b","nrffirm":"","nrfsoft":""})");
  EXPECT_THROW(s.at("samd"), std::out_of_range);
}

TEST(ResolveSet, FlatFolderTakesNewestSamdAndConventionalAnnexes) {
  TempDir d;
  write_flat_annexes(d.path());
  // 1.5.41 beats 1.5.5 because the parts are compared as numbers (41 > 5), not as text.
  write_file(d / "VKT-N_firmware_1.5.5.bin");
  write_file(d / "VKT-N_firmware_1.5.41.bin");
  // The .txt extension and the non-numeric "latest" keep these two files out of the SAMD choice.
  write_file(d / "VKT-N_firmware_9.9.9.txt");
  write_file(d / "VKT-N_firmware_latest.bin");
  // The WiFi slot still takes the conventional name, not this other NINA_W102 image.
  write_file(d / "NINA_W102-10.0.0.bin");  // "10" < "2." in character order

  const FirmwareSet s = resolve_set(d.path(), std::nullopt, Os::Linux);
  EXPECT_EQ(s.bossac, p(d / "VKT-N_firmware_1.5.41.bin"));
  EXPECT_EQ(s.espflash, p(d / "NINA_W102-2.0.0.rc.bin"));
  EXPECT_EQ(s.nrffirm, p(d / "dataflashfirm.json"));
  EXPECT_EQ(s.nrfsoft, p(d / "dataflashsoft.json"));
  EXPECT_EQ(s.passthr, p(d / "passthroughESP32-115200.bin"));

  // The given SAMD image is taken as named, and never replaced by another when it is missing.
  EXPECT_EQ(resolve_set(d.path(), "VKT-N_firmware_1.5.5.bin", Os::Linux).bossac,
            p(d / "VKT-N_firmware_1.5.5.bin"));
  // A given SAMD name that does not exist leaves the slot empty. The newest image in the folder is
  // not used instead.
  EXPECT_EQ(resolve_set(d.path(), "VKT-N_firmware_2.0.0.bin", Os::Linux).bossac, "");
}

// Windows takes only the -win passthrough variant and leaves the slot empty without it, even
// though the plain variant exists. Mac takes the plain variant, like Linux.
TEST(ResolveSet, PassthroughVariantFollowsTheSystem) {
  TempDir d;
  write_flat_annexes(d.path());
  EXPECT_EQ(resolve_set(d.path(), std::nullopt, Os::Windows).passthr, "");
  EXPECT_EQ(resolve_set(d.path(), std::nullopt, Os::Mac).passthr,
            p(d / "passthroughESP32-115200.bin"));
  write_file(d / "passthroughESP32-115200-win.bin");
  EXPECT_EQ(resolve_set(d.path(), std::nullopt, Os::Windows).passthr,
            p(d / "passthroughESP32-115200-win.bin"));
}

TEST(ResolveSet, MissingFilesAndFoldersGiveEmptySlots) {
  TempDir d;
  // A missing folder and an empty folder both give a set with every slot empty, and no exception.
  EXPECT_EQ(resolve_set(d / "absent"), FirmwareSet{});
  EXPECT_EQ(resolve_set(d.path()), FirmwareSet{});   // no WiFi image: the default name is absent
  // A directory with a slot's conventional name does not fill that slot.
  fs::create_directories(d / "dataflashfirm.json");  // a folder is not a file
  EXPECT_EQ(resolve_set(d.path()).nrffirm, "");
}

// A link that resolves is reported by the link's own path, not its target's. A dangling link
// counts as a missing file.
TEST(ResolveSet, SymbolicLinksAreFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "a fact of Linux: symbolic links made by a user (Windows asks for a privilege)";
#endif
  TempDir d;
  write_file(d / "elsewhere" / "real.bin");
  fs::create_directories(d / "set");
  fs::create_symlink(d / "elsewhere" / "real.bin", d / "set" / "VKT-N_firmware_1.5.41.bin");
  fs::create_symlink(d / "elsewhere" / "gone.bin", d / "set" / "dataflashfirm.json");
  const FirmwareSet s = resolve_set(d / "set");
  EXPECT_EQ(s.bossac, p(d / "set" / "VKT-N_firmware_1.5.41.bin"));
  EXPECT_EQ(s.nrffirm, "");
}

// With a manifest, its samd name wins even over an explicitly given SAMD name. Keys that are
// absent fall back to the conventional names.
TEST(ResolveSet, ManifestNamesWinWithDefaultsForAbsentKeys) {
  TempDir d;
  write_flat_annexes(d.path());
  write_file(d / "app.bin");
  write_file(d / "VKT-N_firmware_3.0.0.bin");
  write_file(d / "manifest.json", R"({"files": {"samd": "app.bin"}})");

  const FirmwareSet s = resolve_set(d.path(), "VKT-N_firmware_3.0.0.bin", Os::Linux);
  EXPECT_EQ(s.bossac, p(d / "app.bin"));  // the given SAMD name is ignored
  EXPECT_EQ(s.espflash, p(d / "NINA_W102-2.0.0.rc.bin"));
  EXPECT_EQ(s.nrffirm, p(d / "dataflashfirm.json"));
  EXPECT_EQ(s.nrfsoft, p(d / "dataflashsoft.json"));
  EXPECT_EQ(s.passthr, p(d / "passthroughESP32-115200.bin"));
}

// An empty string or a non-text value empties that slot. A null samd leaves the SAMD slot empty.
// passthroughWin is used only when resolving for Windows.
TEST(ResolveSet, ManifestEmptyValues) {
  TempDir d;
  write_flat_annexes(d.path());
  write_file(d / "pt-win.bin");
  write_file(d / "manifest.json", R"({"files": {"wifi": "", "nrfFirm": "", "nrfSoft": 7,
      "passthrough": "", "passthroughWin": "pt-win.bin", "samd": null}})");
  const FirmwareSet s = resolve_set(d.path(), std::nullopt, Os::Linux);
  EXPECT_EQ(s.espflash, "");
  EXPECT_EQ(s.nrffirm, "");
  EXPECT_EQ(s.nrfsoft, "");  // a name that is not text is no file
  EXPECT_EQ(s.bossac, "");   // no samd key value: no SAMD image, even with one in the folder
  EXPECT_EQ(s.passthr, p(d / "passthroughESP32-115200.bin"));
  EXPECT_EQ(resolve_set(d.path(), std::nullopt, Os::Windows).passthr, p(d / "pt-win.bin"));
}

TEST(ResolveSet, InvalidManifestsAreIgnored) {
  // Each text either fails to parse or lacks a "files" object at the top level. The last one is
  // syntactically JSON but names a file with a stray byte.
  const char* invalid[] = {
      R"({"files": ["app.bin"]})",
      R"({"files": {"samd": "app.bin")",
      "\xEF\xBB\xBF{\"files\": {\"samd\": \"app.bin\"}}",
      R"({"samd": "app.bin"})",
      R"(["files"])",
      "{\"files\": {\"samd\": \"app\xff.bin\"}}",
  };
  for (const char* text : invalid) {
    TempDir d;
    write_file(d / "app.bin");
    write_file(d / "VKT-N_firmware_1.5.41.bin");
    write_file(d / "manifest.json", text);
    // For each invalid text, load_manifest gives nothing. Resolution falls back to file names and
    // picks the newest SAMD image, and the folder still counts as a version folder.
    EXPECT_FALSE(load_manifest(d.path())) << text;
    EXPECT_EQ(resolve_set(d.path()).bossac, p(d / "VKT-N_firmware_1.5.41.bin")) << text;
    EXPECT_TRUE(is_version_dir(d.path()));
  }
}

// Manifest names must be a single plain component of the set folder. This rejects absolute paths,
// "..", '/' or '\' separators, drive-relative names, "." and "..", and embedded NULs. Each one
// leaves the slot empty.
TEST(ResolveSet, ManifestNamesNeverLeaveTheFolder) {
  TempDir d;
  write_file(d / "outside.bin");
  write_file(d / "set" / "sub" / "x.bin");
  const std::string outside = p(d / "outside.bin");
  const std::string unsafe[] = {outside,
                                "../outside.bin",
                                "sub/x.bin",
                                "sub\\x.bin",
                                "..\\outside.bin",
                                "C:outside.bin",
                                ".",
                                "..",
                                std::string("sub\0x", 5)};
  for (const auto& name : unsafe) {
    // Json escapes the embedded NUL on dump, so the name reaches the resolver intact.
    Json m = {{"files", {{"samd", name}}}};
    write_file(d / "set" / "manifest.json", m.dump());
    EXPECT_EQ(resolve_set(d / "set").bossac, "") << name;
  }
}

// Folders b and c both claim 2.0.0 and only one of them is listed, so the listing keeps a single
// entry per version, with no fixed choice between them. Folder d's numeric version is not text, so
// its version comes from its image, 1.5.60. Folder 9.9.9 is listed as 1.5.50, its newest image.
// Folder e has an unreadable manifest and no image, so it has no version. _beta and empty are
// skipped. Entries are sorted newest first, and samd stays unset in this layout.
TEST(Layouts, VersionFoldersHideRootFilesAndNeverTrustFolderNames) {
  TempDir d;
  write_file(d / "VKT-N_firmware_1.5.41.bin");  // ignored once version folders exist
  write_file(d / "9.9.9" / "VKT-N_firmware_1.5.50.bin");
  write_file(d / "9.9.9" / "VKT-N_firmware_1.5.45.bin");
  write_file(d / "b" / "manifest.json", R"({"version": "2.0.0", "files": {"samd": "no.bin"}})");
  write_file(d / "c" / "manifest.json", R"({"version": "2.0.0", "files": {}})");
  write_file(d / "d" / "manifest.json", R"({"version": 3, "files": {}})");
  write_file(d / "d" / "VKT-N_firmware_1.5.60.bin");
  write_file(d / "e" / "manifest.json", "not json");  // a version folder with no version
  write_file(d / "_beta" / "build-1" / "VKT-N_firmware_5.0.0.bin");
  fs::create_directories(d / "empty");

  EXPECT_TRUE(has_version_folders(d.path()));
  const auto versions = list_versions(d.path());
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].version, "2.0.0");
  EXPECT_TRUE(versions[0].dir == d / "b" || versions[0].dir == d / "c");
  EXPECT_EQ(versions[0].samd, std::nullopt);
  EXPECT_EQ(versions[1], (LocalVersion{"1.5.60", d / "d", std::nullopt}));
  EXPECT_EQ(versions[2], (LocalVersion{"1.5.50", d / "9.9.9", std::nullopt}));
  // b names a missing file and c names none, so either one resolves to an all-empty set.
  EXPECT_EQ(resolve_set(versions[0].dir), FirmwareSet{});
  EXPECT_EQ(version_of_dir(d / "e"), "");
}

// In a flat root each SAMD image is its own version, listed newest first by numeric order (2.0.0 >
// 1.5.41 > 1.5.5). The root itself is each entry's folder, and the file name is the samd field. A
// non-numeric version or another prefix is skipped. Subfolders without sets do not switch the root
// to the version-folder layout.
TEST(Layouts, FlatFolderListsEachSamdImageNewestFirst) {
  TempDir d;
  for (const char* n : {"VKT-N_firmware_1.5.5.bin", "VKT-N_firmware_2.0.0.bin",
                        "VKT-N_firmware_1.5.41.bin", "VKT-N_firmware_x.bin", "other_3.0.0.bin"}) {
    write_file(d / n);
  }
  fs::create_directories(d / "_beta" / "b1");
  fs::create_directories(d / "docs");
  write_file(d / "docs" / "readme.txt");

  EXPECT_FALSE(has_version_folders(d.path()));
  const auto versions = list_versions(d.path());
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0], (LocalVersion{"2.0.0", d.path(), "VKT-N_firmware_2.0.0.bin"}));
  EXPECT_EQ(versions[1], (LocalVersion{"1.5.41", d.path(), "VKT-N_firmware_1.5.41.bin"}));
  EXPECT_EQ(versions[2], (LocalVersion{"1.5.5", d.path(), "VKT-N_firmware_1.5.5.bin"}));
}

// Temporary and set-aside names are never listed, whatever their letter case. A manifest in _beta
// does not make it a version either.
TEST(Layouts, DownloadTemporariesAreNeverVersions) {
  TempDir d;
  write_file(d / "2.0.0" / "VKT-N_firmware_2.0.0.bin");
  // What a killed download leaves: a manifest beside an image still being written, a former
  // folder set aside, whatever their letter case.
  write_file(d / "3.0.0.tmp" / "manifest.json", R"({"version": "3.0.0", "files": {}})");
  write_file(d / "3.0.0.tmp" / "VKT-N_firmware_3.0.0.bin");
  write_file(d / "2.1.0.TMP" / "VKT-N_firmware_2.1.0.bin");
  write_file(d / "1.9.0.bak" / "VKT-N_firmware_1.9.0.bin");
  write_file(d / "_beta" / "manifest.json", R"({"version": "9.0.0", "files": {}})");
  EXPECT_EQ(list_versions(d.path()),
            (std::vector<LocalVersion>{{"2.0.0", d / "2.0.0", std::nullopt}}));

  // Temporaries alone do not make the version-folder layout: the root's images still count.
  fs::remove_all(d / "2.0.0");
  write_file(d / "VKT-N_firmware_1.5.41.bin");
  // With 2.0.0 gone, only temporaries remain below the root, so the root counts as flat and its
  // own image is listed.
  EXPECT_FALSE(has_version_folders(d.path()));
  EXPECT_EQ(list_versions(d.path()),
            (std::vector<LocalVersion>{{"1.5.41", d.path(), "VKT-N_firmware_1.5.41.bin"}}));
}

// A root that cannot be listed gives no versions and no SAMD name, but wifi_name still returns the
// conventional default name.
TEST(Layouts, UnlistableRoot) {
  TempDir d;
  EXPECT_FALSE(has_version_folders(d / "absent"));
  EXPECT_TRUE(list_versions(d / "absent").empty());
  EXPECT_EQ(newest_samd_name(d / "absent"), "");
  EXPECT_EQ(wifi_name(d / "absent"), "NINA_W102-2.0.0.rc.bin");
}

}  // namespace
}  // namespace orvane
