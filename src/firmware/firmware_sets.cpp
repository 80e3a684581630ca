#include "firmware/firmware_sets.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/console.h"
#include "common/json_limits.h"
#include "firmware/firmware.h"
#include "firmware/firmware_folder.h"
#include "firmware/firmware_names.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

bool is_samd_name(std::string_view n) {
  return n.starts_with(SAMD_PREFIX) && n.ends_with(SAMD_SUFFIX);
}

// The entries of a folder in listing order; empty when it cannot be listed.
std::vector<fs::directory_entry> list_dir(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  return out;
}

bool is_regular_file_now(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links; I/O errors count as missing
}

bool is_directory_entry(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

// A subfolder that may hold a version: not the test build folder, and not a download's
// temporary, which may hold a manifest beside a file still being written.
bool is_version_candidate(const fs::directory_entry& e, const ConsoleFn& console) {
  return !is_reserved_name(e.path().filename().string()) && is_directory_entry(e) &&
         is_version_dir(e.path(), console);
}

// A manifest value used as a file name. Anything but a string counts as an empty name, so a
// number or an object where a name is expected never reaches the disk.
std::string manifest_name(const Json& files, const char* key, std::string_view absent) {
  if (!files.is_object() || !files.contains(key)) return std::string(absent);
  const Json& v = files.at(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The existing regular file `name` inside `dir`, or "". Names that could leave the folder
// count as missing.
std::string path_in(const fs::path& dir, const std::string& name) {
  if (name.empty() || !is_plain_file_name(name)) return "";
  const fs::path p = dir / name;
  return is_regular_file_now(p) ? p.string() : "";
}

}  // namespace

const std::string& FirmwareSet::at(std::string_view slot) const {
  if (slot == "passthr") return passthr;
  if (slot == "espflash") return espflash;
  if (slot == "bossac") return bossac;
  if (slot == "nrffirm") return nrffirm;
  if (slot == "nrfsoft") return nrfsoft;
  throw std::out_of_range("unknown firmware slot '" + std::string(slot) + "'");
}

std::string& FirmwareSet::at(std::string_view slot) {
  return const_cast<std::string&>(std::as_const(*this).at(slot));
}

Json FirmwareSet::to_json() const {
  Json j = Json::object();
  for (auto slot : SLOTS) j[std::string(slot)] = at(slot);
  return j;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // "/" and "\" are separators on one system or another; ":" is a drive designator.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

namespace {

// A manifest is a few hundred bytes.
constexpr JsonLimits MANIFEST_LIMITS{1u << 20, JSON_MAX_DEPTH};

struct ManifestFile {
  // Why it cannot be read safely (too large, nested too deeply): the folder is no version at
  // all. Empty when it can.
  std::optional<std::string> unsafe;
  std::optional<Json> manifest;  // a valid manifest
};

// One console line per folder and process: the folders are listed again and again.
void report_set_aside(const fs::path& directory, const std::string& why, const ConsoleFn& console) {
  static std::mutex m;
  static std::set<std::string> reported;
  std::lock_guard lk(m);
  if (!reported.insert(directory.string()).second) return;
  console_note(console, "[WARN] Firmware folder set aside: " + directory.string() + " — its " +
                            std::string(MANIFEST_NAME) + " cannot be read (" + why + ")");
}

ManifestFile read_manifest(const fs::path& directory) {
  std::ifstream in(directory / MANIFEST_NAME, std::ios::binary);
  if (!in) return {};
  // One byte past the limit is enough to refuse a larger file without reading it whole.
  std::string text;
  char buf[16384];
  while (in && text.size() <= MANIFEST_LIMITS.max_bytes) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return {};
  if (text.size() > MANIFEST_LIMITS.max_bytes) {
    return {"larger than " + std::to_string(MANIFEST_LIMITS.max_bytes) + " bytes", std::nullopt};
  }
  // The JSON reader would skip a byte-order mark; the packaging never writes one, so a file
  // that has one is not a manifest.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  Json j;
  try {
    j = parse_json(text, MANIFEST_LIMITS);
  } catch (const JsonLimitError& e) {
    return {e.what(), std::nullopt};
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  if (!j.is_object()) return {};
  auto files = j.find("files");
  if (files == j.end() || !files->is_object()) return {};
  return {std::nullopt, std::move(j)};
}

}  // namespace

std::optional<Json> load_manifest(const fs::path& directory) {
  return read_manifest(directory).manifest;
}

std::optional<std::string> unsafe_manifest(const fs::path& directory) {
  return read_manifest(directory).unsafe;
}

std::string newest_samd_name(const fs::path& directory) {
  std::string best;
  VersionKey best_key;
  for (const auto& e : list_dir(directory)) {
    const std::string name = e.path().filename().string();
    if (!is_samd_name(name)) continue;
    const std::string v = version_from_filename(name, "");
    if (v.empty()) continue;
    VersionKey key = version_key(v);
    if (best.empty() || key > best_key) {
      best = name;
      best_key = std::move(key);
    }
  }
  return best;
}

std::string wifi_name(const fs::path& directory) {
  std::string best;
  for (const auto& e : list_dir(directory)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(WIFI_PREFIX) && name.ends_with(WIFI_SUFFIX) && name > best) best = name;
  }
  return best.empty() ? std::string(DEFAULT_WIFI_NAME) : best;
}

std::string passthr_name(const Json& files, Os os) {
  const std::string key = passthrough_manifest_key(os);
  if (files.is_object()) {
    auto it = files.find(key);
    if (it != files.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return passthrough_default_name(os);
}

FirmwareSet resolve_set(const fs::path& directory, const std::optional<std::string>& samd_name,
                        Os os) {
  const std::optional<Json> manifest = load_manifest(directory);
  std::string samd, wifi, firm, soft;
  if (manifest) {
    const Json& files = manifest->at("files");
    samd = manifest_name(files, "samd", "");
    wifi = manifest_name(files, "wifi", DEFAULT_WIFI_NAME);
    firm = manifest_name(files, "nrfFirm", DEFAULT_NRF_FIRM_NAME);
    soft = manifest_name(files, "nrfSoft", DEFAULT_NRF_SOFT_NAME);
  } else {
    samd = samd_name ? *samd_name : newest_samd_name(directory);
    wifi = wifi_name(directory);
    firm = DEFAULT_NRF_FIRM_NAME;
    soft = DEFAULT_NRF_SOFT_NAME;
  }
  const std::string passthr = passthr_name(manifest ? manifest->at("files") : Json::object(), os);

  FirmwareSet set;
  set.passthr = path_in(directory, passthr);
  set.espflash = path_in(directory, wifi);
  set.bossac = path_in(directory, samd);
  set.nrffirm = path_in(directory, firm);
  set.nrfsoft = path_in(directory, soft);
  return set;
}

bool is_version_dir(const fs::path& d, const ConsoleFn& console) {
  if (const auto why = unsafe_manifest(d)) {
    report_set_aside(d, *why, console);
    return false;
  }
  return is_regular_file_now(d / MANIFEST_NAME) || !newest_samd_name(d).empty();
}

std::string version_of_dir(const fs::path& d) {
  // A manifest "version" that is not a string is ignored, as if absent.
  if (auto m = load_manifest(d)) {
    auto v = m->find("version");
    if (v != m->end() && v->is_string() && !v->get_ref<const std::string&>().empty()) {
      return v->get<std::string>();
    }
  }
  const std::string samd = newest_samd_name(d);
  return samd.empty() ? "" : version_from_filename(samd, "");
}

bool has_version_folders(const fs::path& root, const ConsoleFn& console) {
  for (const auto& e : list_dir(root)) {
    if (is_version_candidate(e, console)) return true;
  }
  return false;
}

std::vector<LocalVersion> list_versions(const fs::path& root, const ConsoleFn& console) {
  std::vector<LocalVersion> out;
  std::map<std::string, std::size_t> index;  // version -> position in `out`
  // A later duplicate replaces the earlier one but keeps its place in the listing order.
  auto record = [&](LocalVersion v) {
    auto [it, inserted] = index.try_emplace(v.version, out.size());
    if (inserted) {
      out.push_back(std::move(v));
    } else {
      out[it->second] = std::move(v);
    }
  };

  const bool folders = has_version_folders(root, console);
  for (const auto& e : list_dir(root)) {
    if (folders) {
      if (!is_version_candidate(e, console)) continue;
      std::string v = version_of_dir(e.path());
      if (!v.empty()) record({std::move(v), e.path(), std::nullopt});
    } else {
      const std::string name = e.path().filename().string();
      if (!is_samd_name(name)) continue;
      std::string v = version_from_filename(name, "");
      if (!v.empty()) record({std::move(v), root, name});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalVersion& a, const LocalVersion& b) {
    return version_key(a.version) > version_key(b.version);
  });
  return out;
}

}  // namespace orvane
