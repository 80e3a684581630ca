#include "server/downloads.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/json_limits.h"
#include "common/text.h"
#include "firmware/firmware.h"
#include "firmware/firmware_folder.h"
#include "firmware/firmware_names.h"
#include "firmware/firmware_sets.h"
#include "firmware/samd_image.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "samba/samd21.h"
#include "server/server_text.h"
#include "server/services.h"

namespace fs = std::filesystem;

namespace orvane {

// A firmware file may hold the largest SAMD image.
static_assert(DEVICE_IMAGE_MAX >= samba::MAX_IMAGE_SIZE);

namespace {

// Messages carry addresses and names from the server: written escaped, so that a NUL cannot
// cut one short and no control character reaches a log line.
struct Error : std::runtime_error {
  explicit Error(const std::string& message) : std::runtime_error(printable(message)) {}
};

// One lock per destination, so that two downloads of the same version or build never share a
// ".part" file or a ".tmp" folder. Entries go away with their last user.
std::shared_ptr<std::mutex> destination_lock(const fs::path& dest) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(dest, ec), ec);
  if (ec) key = dest;
  std::lock_guard lk(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();)
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  auto& slot = registry[key.lexically_normal().string()];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The Content-Length check of a complete or cut answer; compressed answers are not compared.
void check_length(const HttpResponse& r, const std::string& url) {
  const auto length = r.header("Content-Length");
  if (!length || !all_digits(*length) || r.header("Content-Encoding")) return;
  if (length->size() > 18) throw Error("Content-Length " + *length + " unusable: " + url);
  const std::uint64_t announced = std::stoull(*length);
  if (r.body_size > announced)
    throw Error("download longer than announced (" + std::to_string(r.body_size) + "/" + *length +
                " bytes): " + url);
  if (r.body_size < announced)
    throw Error("truncated download (" + std::to_string(r.body_size) + "/" + *length +
                " bytes): " + url);
}

// A file being received: written as the body arrives, with its SHA-256 kept on the way when
// asked for.
class FileSink {
 public:
  FileSink(fs::path path, bool digest)
      : path_(std::move(path)), out_(path_, std::ios::binary | std::ios::trunc) {
    if (!out_) throw Error("cannot write " + path_.string());
    if (digest) digest_ = std::make_unique<Digest>(DigestAlgorithm::sha256);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Called by the HTTP client as the body arrives: never throws, false stops the transfer.
  bool write(std::string_view data) {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out_) return false;
    try {
      if (digest_) digest_->update(data);
    } catch (const std::exception&) {
      digest_.reset();  // the file's digest is then unavailable
      return false;
    }
    return true;
  }
  bool failed() const { return !out_; }
  void close() {
    out_.close();
    if (!out_) throw Error("cannot write " + path_.string());
  }
  std::string sha256_hex() {
    if (!digest_) throw Error("sha256 unavailable");
    return digest_->hex();
  }

 private:
  fs::path path_;
  std::ofstream out_;
  std::unique_ptr<Digest> digest_;
};

// A GET whose body goes into `file` and whose answer came, possibly cut short; a status other
// than 2xx (a redirect that was not followed included), a transport failure or a failed write
// throws. `file` may then hold part of the body.
HttpResponse fetch_into(const ServerContext& ctx, const std::string& url, FileSink& file) {
  HttpResponse r = ctx.http->download(url, [&file](std::string_view d) { return file.write(d); });
  if (file.failed()) file.close();  // throws the write error
  const bool answered = r.ok() || r.partial;
  if (answered && (r.status < 200 || r.status > 299))
    throw Error("HTTP " + std::to_string(r.status) + " for " + url);
  if (!answered) throw Error(r.error);
  return r;
}

// The body of an answer that is not empty: a cut one fails, with its byte counts when the
// answer announced its length.
void check_complete(const HttpResponse& r, const std::string& url) {
  check_length(r, url);
  if (!r.ok()) throw Error(r.error);
}

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw Error("cannot write " + path.string());
}

std::string read_trimmed(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return in.bad() ? "" : trim(s);
}

// A version or build name becomes the folder `dest`: it must be a safe name exactly as given,
// and the firmware folder must not hold anything but a folder under it. Told in one line when
// refused.
bool target_accepted(const std::string& n, const fs::path& dest, const LogFn& log,
                     const std::string& what) {
  std::optional<std::string> reason = unsafe_name_reason(Json(n));
  if (!reason && safe_name(Json(n)) != n) reason = "blanks around it";
  if (!reason) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dest, ec);
    if (fs::exists(st) && !fs::is_directory(st))
      reason = "the firmware folder holds a file of that name";
  }
  if (!reason) return true;
  log("[WARN] " + what + " " + quoted_name(n) + " refused: " + *reason);
  return false;
}

// What the size and digest the index declared say of a file received whole.
void check_declared(const DeclaredFile& declared, std::uint64_t size, FileSink& file,
                    const std::string& url) {
  if (declared.size && *declared.size != size)
    throw Error("size " + std::to_string(size) + " bytes, the index declares " +
                std::to_string(*declared.size) + ": " + url);
  if (declared.sha256 && file.sha256_hex() != *declared.sha256)
    throw Error("sha256 differs from the index: " + url);
}

void check_samd_image(const fs::path& image, const std::string& name) {
  const auto [valid, detail] = firmware_looks_valid(image);
  if (!valid) throw Error(name + " is not a SAMD image: " + detail);
}

// The SAMD images of a set about to replace a folder (the application image and the
// passthrough images of every system) pass the image check that the flashing steps apply
// before an erase; a version set must hold its application image.
void check_set_images(const fs::path& dir, bool needs_samd_image) {
  // A manifest the listing would set aside makes the set unusable: it must not replace one.
  if (const auto why = unsafe_manifest(dir)) throw Error("manifest.json illisible: " + *why);
  const FirmwareSet set = resolve_set(dir, std::nullopt, Os::Linux);
  const FirmwareSet win = resolve_set(dir, std::nullopt, Os::Windows);
  if (needs_samd_image && set.bossac.empty()) throw Error("no SAMD application image in the set");
  for (const std::string& image : {set.bossac, set.passthr, win.passthr})
    if (!image.empty()) check_samd_image(image, fs::path(image).filename().string());
}

// Moves the completed folder `tmp` over `dest`. The former folder is set aside and removed only
// once the new one stands: a run killed in between leaves it set aside, and the next start puts
// it back.
void replace_folder(const fs::path& tmp, const fs::path& dest) {
  const fs::path aside = with_suffix(dest, SET_ASIDE_SUFFIX);
  fs::remove_all(aside);
  std::error_code ec;
  const bool former = fs::exists(fs::symlink_status(dest, ec));
  if (former) fs::rename(dest, aside);
  try {
    fs::rename(tmp, dest);
  } catch (...) {
    if (former) fs::rename(aside, dest, ec);
    throw;
  }
  remove_quietly(aside);
}

// The temporary archive of the zip channel: a new file under a unique name, removed on exit.
class TempArchive {
 public:
  explicit TempArchive(const fs::path& dir) {
    try {
      path_ = create_unique_file(dir, "tmp", ".zip");
    } catch (const std::system_error&) {
      throw Error("cannot create a temporary archive in " + dir.string());
    }
  }
  ~TempArchive() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

void download_file(const ServerContext& ctx, const std::string& url, const fs::path& dest_path,
                   const DeclaredFile& declared, bool samd_image) {
  const fs::path part = with_suffix(dest_path, PART_SUFFIX);
  try {
    FileSink file(part, declared.sha256.has_value());
    const HttpResponse r = fetch_into(ctx, url, file);
    if (r.body_size == 0) throw Error("empty download: " + url);
    check_complete(r, url);
    file.close();
    check_declared(declared, r.body_size, file, url);
    if (samd_image) check_samd_image(part, dest_path.filename().string());
    fs::rename(part, dest_path);
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
}

std::optional<std::string> download_last_firmware(const ServerContext& ctx,
                                                  const fs::path& dest_dir, const LogFn& log) {
  const auto lock = destination_lock(dest_dir);
  std::lock_guard guard(*lock);
  try {
    const std::string ip = get_public_ip(ctx);
    const HttpResponse r = ctx.http->post_json(ctx.settings.base + "check-update.php",
                                               json_ascii(Json{{"ip", ip}, {"type", "download"}}));
    if (!r.ok()) throw Error(r.error);
    const Json answer = parse_json(r.body);
    if (!answer.is_object() || !answer.contains("latestVersion"))
      throw Error("no 'latestVersion' in the answer");
    if (!answer["latestVersion"].is_string()) throw Error("'latestVersion' is not text");
    const std::string latest = safe_line(answer["latestVersion"]);
    log("[INFO] Latest firmware is v" + latest);
    fs::create_directories(dest_dir);
    log("[INFO] Downloading firmware..");
    if (!answer.contains("firmwareUrl")) throw Error("no 'firmwareUrl' in the answer");
    if (!answer["firmwareUrl"].is_string()) throw Error("'firmwareUrl' is not text");
    const std::string url = answer["firmwareUrl"].get<std::string>();
    const std::string name = url.substr(url.rfind('/') + 1);
    // The image lands beside the folder's other files: only a SAMD image name, taken whole.
    if (const auto reason = unsafe_name_reason(Json(name)))
      throw Error("unsafe firmware file name " + quoted_name(name) + " (" + *reason + ") in " +
                  url);
    if (safe_name(Json(name)) != name || !name.starts_with(SAMD_PREFIX) ||
        !name.ends_with(SAMD_SUFFIX) || version_from_filename(name, "").empty())
      throw Error("firmware file name " + quoted_name(name) + " is not a SAMD image name in " +
                  url);
    download_file(ctx, url, dest_dir / name, {}, true);
    const std::string folder = url.substr(0, url.rfind('/') + 1);
    for (const char* annex : ANNEX_FILES)
      download_file(ctx, folder + annex, dest_dir / annex, {},
                    std::string_view(annex) == passthrough_default_name(Os::Linux));
    log("[INFO] Firmware downloaded");
    return latest;
  } catch (const std::exception& e) {
    ctx.note(std::string("[ERROR] Failed to check for update: ") + printable(e.what()));
    return std::nullopt;
  }
}

std::optional<fs::path> download_set_folder(const ServerContext& ctx, const std::string& folder_url,
                                            const std::vector<std::string>& files,
                                            const fs::path& dest_dir, const LogFn& log,
                                            const std::string& label, const DeclaredFiles& declared,
                                            bool needs_samd_image) {
  if (files.empty()) {
    log("[WARN] " + label + ": no files listed in index.json");
    return std::nullopt;
  }
  const auto lock = destination_lock(dest_dir);
  std::lock_guard guard(*lock);
  const fs::path tmp = with_suffix(dest_dir, FILLING_SUFFIX);
  try {
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    std::size_t count = 0;
    for (const std::string& name : files) {
      try {
        const auto d = declared.find(name);
        download_file(ctx, folder_url + name, tmp / name,
                      d == declared.end() ? DeclaredFile{} : d->second);
        ++count;
      } catch (const std::exception& e) {
        log("[WARN] " + label + ": " + name + " \u2014 " + printable(e.what()));
      }
    }
    if (count == 0) throw Error("aucun fichier t\u00e9l\u00e9charg\u00e9");
    // A set that lacks a listed file is not that set: the former folder stays.
    if (count < files.size())
      throw Error(std::to_string(files.size() - count) + " of " + std::to_string(files.size()) +
                  " file(s) missing");
    check_set_images(tmp, needs_samd_image);
    replace_folder(tmp, dest_dir);
    log("[INFO] " + label + " ready (" + std::to_string(count) + " file(s))");
    return dest_dir;
  } catch (const std::exception& e) {
    log("[WARN] " + label + " download failed: " + printable(e.what()));
    remove_quietly(tmp);
    return std::nullopt;
  }
}

std::optional<fs::path> ensure_release_version(const ServerContext& ctx, const std::string& version,
                                               const ReleaseVersion& entry,
                                               const fs::path& dest_root, const LogFn& log) {
  if (ctx.settings.release_base.empty()) return std::nullopt;
  if (!target_accepted(version, dest_root / version, log, "Firmware")) return std::nullopt;
  return download_set_folder(ctx, ctx.settings.release_base + "/" + version + "/", entry.files,
                             dest_root / version, log, "Firmware " + version, entry.checks, true);
}

std::optional<fs::path> download_beta_set(const ServerContext& ctx, const std::string& name,
                                          const std::vector<std::string>& files,
                                          const fs::path& dest_dir, const LogFn& log,
                                          const DeclaredFiles& declared) {
  if (ctx.settings.beta_base.empty()) return std::nullopt;
  if (!target_accepted(name, dest_dir, log, "Test build")) return std::nullopt;
  return download_set_folder(ctx, ctx.settings.beta_base + "/" + name + "/", files, dest_dir, log,
                             "Test build '" + name + "'", declared, false);
}

std::optional<fs::path> ensure_version(const ServerContext& ctx, const std::string& version,
                                       const Json& entry, const fs::path& dest_root,
                                       const LogFn& log) {
  const fs::path folder = dest_root / version;
  if (!target_accepted(version, folder, log, "Firmware")) return std::nullopt;
  const std::string label = "Firmware " + version;
  const auto lock = destination_lock(folder);
  std::lock_guard guard(*lock);

  const auto text = [&entry](const char* key) -> std::optional<std::string> {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return "";
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto sha = text("sha256");
  const std::string expected = sha ? trim(*sha) : "";
  if (!expected.empty() && read_trimmed(folder / CATALOG_SHA_NAME) == expected) return folder;
  const std::string url = text("url").value_or("");
  if (url.empty()) {
    log("[WARN] " + label + ": pas d'URL dans le catalogue");
    return std::nullopt;
  }

  const fs::path tmp = with_suffix(folder, FILLING_SUFFIX);
  std::unique_ptr<TempArchive> archive;
  try {
    fs::create_directories(dest_root);
    log("[INFO] Downloading firmware " + version + "..");
    // A digest the catalog gives but that is not text cannot be checked: refuse the archive.
    if (!sha) throw Error("sha256 du catalogue illisible");
    archive = std::make_unique<TempArchive>(dest_root);
    FileSink file(archive->path(), true);
    const HttpResponse r = fetch_into(ctx, url, file);
    if (r.body_size == 0) throw Error("zip vide");
    check_complete(r, url);
    file.close();
    if (!expected.empty() && file.sha256_hex() != expected)
      throw Error("sha256 du zip \u2260 catalogue");
    fs::remove_all(tmp);
    safe_extract(archive->path(), tmp);
    if (!fs::is_regular_file(fs::symlink_status(tmp / MANIFEST_NAME)))
      throw Error("zip sans manifest.json");
    check_set_images(tmp, true);
    // Written before the move, so the folder and its marker arrive together.
    if (!expected.empty()) write_file(tmp / CATALOG_SHA_NAME, expected);
    replace_folder(tmp, folder);
    log("[INFO] " + label + " ready");
    return folder;
  } catch (const std::exception& e) {
    log("[WARN] " + label + " download failed: " + printable(e.what()));
    remove_quietly(tmp);
    return std::nullopt;
  }
}

}  // namespace orvane
