/*
 * Turns the three JSON indexes (release, beta and zip catalog) into checked values. get_index
 * fetches the text from a configured base URL, and the *_from_text functions parse it and filter
 * it element by element. Every refusal becomes a prefixed log line through note, never an
 * exception. Names pass accepted_name, shown texts pass safe_line or safe_message, and file
 * declarations pass read_checks. An element with a bad name is skipped; one with unreadable checks
 * is refused whole. The to_json methods write the kept values back through put_common in the same
 * key layout that read_checks and declared_files read.
 */
#include "server/catalogs.h"

#include <algorithm>

#include "common/json_limits.h"
#include "firmware/firmware.h"
#include "firmware/firmware_folder.h"

namespace orvane {

namespace {

using namespace std::string_literals;

// The answer body of an index, or an error text: transport failure or error status.
std::optional<std::string> get_index(const ServerContext& ctx, const std::string& url,
                                     std::chrono::milliseconds timeout, std::string& error) {
  // A transport failure keeps the client's error text; any status below 400 returns the body
  // unchanged.
  const HttpResponse r = ctx.http->get(url, timeout);
  if (!r.ok()) {
    error = r.error;
  } else if (r.status >= 400) {
    error = "HTTP " + std::to_string(r.status) + " for " + url;
  } else {
    return r.body;
  }
  return std::nullopt;
}

// Wraps the shared parser, so that a syntax error becomes one prefixed note and no value instead
// of an exception escaping the fetch.
std::optional<Json> parse_json(const std::string& body, const LogFn& note,
                               const std::string& prefix) {
  try {
    return orvane::parse_json(body);
  } catch (const std::exception& e) {
    note(prefix + e.what());
    return std::nullopt;
  }
}

// The value of `key` when present and not null.
const Json* present(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  // A null counts as absent, so {"tag": null} gives no tag.
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

const Json& value_or_null(const Json& obj, const char* key) {
  // Static, so the reference returned for a missing key stays valid after the call.
  static const Json null_value;
  const Json* v = present(obj, key);
  return v ? *v : null_value;
}

// The trimmed name, or none after a line that names the refused value (and its owner).
std::optional<std::string> accepted_name(const Json& v, const LogFn& note, const std::string& what,
                                         const std::string& owner = "") {
  if (const auto reason = unsafe_name_reason(v)) {
    // The note reads what, the shown value, " of " and the owner when there is one, then "
    // refused: " and the reason.
    note(what + " " + shown_value(v) + (owner.empty() ? "" : " of " + owner) +
         " refused: " + *reason);
    return std::nullopt;
  }
  return safe_name(v);
}

// Safe names of an index's "files" value; an absent, null or empty value gives none.
std::vector<std::string> safe_files(const Json& element, const LogFn& note,
                                    const std::string& prefix, const std::string& owner) {
  std::vector<std::string> files;
  const auto it = element.find("files");
  // An absent or null value gives an empty list with no note, and a non-list gives one note. Each
  // element is judged on its own, so one bad name drops only that file.
  if (it == element.end() || it->is_null()) return files;
  if (!it->is_array()) {
    note(prefix + "'files' of " + owner + " is not a list; no files taken");
    return files;
  }
  for (const Json& f : *it)
    if (accepted_name(f, note, prefix + "file", owner)) files.push_back(f.get<std::string>());
  return files;
}

bool is_sha256_hex(const std::string& s) {
  // Exactly 64 hex digits in either case; read_checks lowercases them afterwards.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The declarations of the listed files in an entry's "checks"; an unreadable one is an error,
// since a file whose declaration cannot be read cannot be verified.
std::optional<DeclaredFiles> read_checks(const Json& element, const std::vector<std::string>& files,
                                         std::string& error) {
  DeclaredFiles out;
  const auto it = element.find("checks");
  // Without "checks", every file is simply undeclared and no error is set.
  if (it == element.end() || it->is_null()) return out;
  if (!it->is_object()) {
    error = "'checks' is not an object";
    return std::nullopt;
  }
  // Looks up only listed files: declarations for other names are ignored, and a listed file
  // without one stays undeclared.
  for (const std::string& f : files) {
    const auto d = it->find(f);
    if (d == it->end()) continue;
    // Sets the error text and returns none. The first bad declaration ends the loop and refuses
    // the whole entry.
    const auto bad = [&error, &f](const char* why) {
      error = "unreadable check of " + quoted_name(f) + " (" + why + ")";
      return std::nullopt;
    };
    if (!d->is_object()) return bad("not an object");
    DeclaredFile decl;
    if (const Json* size = present(*d, "size")) {
      // Negative, fractional and string sizes are all refused.
      if (!size->is_number_unsigned()) return bad("size");
      decl.size = size->get<std::uint64_t>();
    }
    if (const Json* sha = present(*d, "sha256")) {
      if (!sha->is_string() || !is_sha256_hex(sha->get<std::string>())) return bad("sha256");
      std::string hex = sha->get<std::string>();
      // Stored in lowercase, e.g. "AB12…" becomes "ab12…".
      for (char& c : hex)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      decl.sha256 = std::move(hex);
    }
    out[f] = std::move(decl);
  }
  return out;
}

void put_common(Json& j, const std::vector<std::string>& files, const std::string& subtitle,
                const std::string& notice, const std::optional<std::string>& tag,
                const DeclaredFiles& checks) {
  // subtitle and notice are always written, even when empty; tag and checks only when set. A
  // declaration with neither size nor sha256 becomes an empty object.
  j["files"] = files;
  j["subtitle"] = subtitle;
  j["notice"] = notice;
  if (tag) j["tag"] = *tag;
  if (checks.empty()) return;
  Json& out = j["checks"] = Json::object();
  for (const auto& [name, decl] : checks) {
    Json& d = out[name] = Json::object();
    if (decl.size) d["size"] = *decl.size;
    if (decl.sha256) d["sha256"] = *decl.sha256;
  }
}

// The texts of a zip catalog element or root shown to the user, cleaned as in the release index.
void clean_texts(Json& obj) {
  // tag is rewritten only when present and not null. subtitle and notice are rewritten whenever
  // the key exists, null included.
  if (const Json* tag = present(obj, "tag")) obj["tag"] = safe_line(*tag, TAG_MAX);
  if (obj.contains("subtitle")) obj["subtitle"] = safe_line(obj["subtitle"]);
  if (obj.contains("notice")) obj["notice"] = safe_message(obj["notice"]);
}

const char* const RELEASE = "[ERROR] fetch_release_index: ";
const char* const BETA = "[ERROR] fetch_beta_index: ";
const char* const CATALOG = "[ERROR] fetch_catalog: ";

}  // namespace

DeclaredFiles declared_files(const Json& entry) {
  // A lenient counterpart for an entry that is already kept: non-string files are skipped without
  // a note, and unreadable checks give an empty map instead of an error.
  std::vector<std::string> files;
  if (const auto it = entry.find("files"); it != entry.end() && it->is_array()) {
    for (const Json& f : *it)
      if (f.is_string()) files.push_back(f.get<std::string>());
  }
  std::string error;
  return read_checks(entry, files, error).value_or(DeclaredFiles{});
}

Json ReleaseVersion::to_json() const {
  Json j = {{"version", version}};
  put_common(j, files, subtitle, notice, tag, checks);
  return j;
}

Json ReleaseCatalog::to_json() const {
  Json j = {{"latest", latest}, {"versions", Json::array()}};
  for (const auto& v : versions) j["versions"].push_back(v.to_json());
  if (tag) j["tag"] = *tag;
  return j;
}

Json TestBuild::to_json() const {
  Json j = {{"name", name}, {"label", label}};
  put_common(j, files, subtitle, notice, tag, checks);
  return j;
}

std::optional<ReleaseCatalog> release_index_from_text(const std::string& body, const LogFn& note) {
  const auto root = parse_json(body, note, RELEASE);
  if (!root) return std::nullopt;
  if (!root->is_object() || !root->contains("versions") || !(*root)["versions"].is_array()) {
    note(std::string(RELEASE) + "index mal formé (liste 'versions' attendue)");
    return std::nullopt;
  }
  ReleaseCatalog cat;
  std::vector<std::string> names;
  for (const Json& el : (*root)["versions"]) {
    if (!el.is_object()) continue;
    const auto version = accepted_name(value_or_null(el, "version"), note, RELEASE + "version"s);
    if (!version) continue;
    ReleaseVersion v;
    v.version = *version;
    v.files = safe_files(el, note, RELEASE, "version " + *version);
    std::string error;
    auto checks = read_checks(el, v.files, error);
    // Unreadable checks drop the whole version with a note, while a bad file name drops only that
    // file.
    if (!checks) {
      note(RELEASE + "version "s + *version + " refused: " + error);
      continue;
    }
    v.checks = std::move(*checks);
    v.subtitle = safe_line(value_or_null(el, "subtitle"));
    v.notice = safe_message(value_or_null(el, "notice"));
    if (const Json* tag = present(el, "tag")) v.tag = safe_line(*tag, TAG_MAX);
    names.push_back(v.version);
    cat.versions.push_back(std::move(v));
  }
  // An index whose versions were all refused gives no catalog.
  if (cat.versions.empty()) return std::nullopt;
  // "latest" is kept only when it names a version kept here; otherwise it falls back to
  // max_version over the kept names.
  const auto latest = safe_name(value_or_null(*root, "latest"));
  if (latest && std::find(names.begin(), names.end(), *latest) != names.end()) {
    cat.latest = *latest;
  } else {
    cat.latest = max_version(names);
  }
  if (const Json* tag = present(*root, "tag")) cat.tag = safe_line(*tag, TAG_MAX);
  return cat;
}

std::vector<TestBuild> beta_index_from_text(const std::string& body, const LogFn& note) {
  const auto root = parse_json(body, note, BETA);
  if (!root) return {};
  // Accepts either a bare array or an object with "builds". A root tag can come only from the
  // object form.
  const Json* list = root->is_array()    ? &*root
                     : root->is_object() ? present(*root, "builds")
                                         : nullptr;
  if (list == nullptr || !list->is_array()) {
    note(std::string(BETA) + "index mal formé (liste 'builds' attendue)");
    return {};
  }
  const Json* root_tag = root->is_object() ? present(*root, "tag") : nullptr;
  std::vector<TestBuild> builds;
  for (const Json& el : *list) {
    if (!el.is_object()) continue;
    const auto name = accepted_name(value_or_null(el, "name"), note, BETA + "build"s);
    if (!name) continue;
    TestBuild b;
    b.name = *name;
    // The label reaches log lines: no control character may come with it.
    const Json& label = value_or_null(el, "label");
    if (!label.is_null())
      b.label =
          strip_ctrl(label.is_string() ? label.get<std::string>()
                                       : label.dump(-1, ' ', false, Json::error_handler_t::replace),
                     false);
    // An absent, null or fully stripped label falls back to the build's name.
    if (b.label.empty()) b.label = *name;
    b.files = safe_files(el, note, BETA, "build " + *name);
    std::string error;
    auto checks = read_checks(el, b.files, error);
    if (!checks) {
      note(BETA + "build "s + *name + " refused: " + error);
      continue;
    }
    b.checks = std::move(*checks);
    b.subtitle = safe_line(value_or_null(el, "subtitle"));
    b.notice = safe_message(value_or_null(el, "notice"));
    const Json* own_tag = present(el, "tag");
    // A build's own tag wins over the root's tag.
    if (const Json* tag = own_tag ? own_tag : root_tag) b.tag = safe_line(*tag, TAG_MAX);
    builds.push_back(std::move(b));
  }
  return builds;
}

// Unlike the release index, the catalog stays JSON. Kept elements keep all their other keys, and
// only version, tag, subtitle and notice are rewritten. A catalog left with no versions is still
// returned.
std::optional<Json> catalog_from_text(const std::string& body, const LogFn& note) {
  auto root = parse_json(body, note, CATALOG);
  if (!root) return std::nullopt;
  if (!root->is_object() || !root->contains("versions") || !(*root)["versions"].is_array()) {
    note(std::string(CATALOG) + "catalogue mal formé");
    return std::nullopt;
  }
  Json kept = Json::array();
  for (Json& el : (*root)["versions"]) {
    if (!el.is_object()) continue;
    const auto version = accepted_name(value_or_null(el, "version"), note, CATALOG + "version"s);
    if (!version) continue;
    el["version"] = *version;
    clean_texts(el);
    // Moves each kept element out of the root array, which the next line replaces as a whole.
    kept.push_back(std::move(el));
  }
  (*root)["versions"] = std::move(kept);
  // The selection takes "latest" as it stands: only a safe name may stay.
  if (const Json* latest = present(*root, "latest")) {
    if (const auto name = accepted_name(*latest, note, CATALOG + "latest"s)) {
      (*root)["latest"] = *name;
    } else {
      // An unsafe "latest" is removed, not replaced by a fallback.
      root->erase("latest");
    }
  }
  clean_texts(*root);
  return root;
}

std::optional<ReleaseCatalog> fetch_release_index(const ServerContext& ctx,
                                                  std::chrono::milliseconds timeout) {
  // An empty base means no fetch and no note.
  if (ctx.settings.release_base.empty()) return std::nullopt;
  const LogFn note = [&ctx](const std::string& l) { ctx.note(l); };
  std::string error;
  const auto body = get_index(ctx, ctx.settings.release_base + "/index.json", timeout, error);
  if (!body) {
    note(RELEASE + error);
    return std::nullopt;
  }
  return release_index_from_text(*body, note);
}

std::vector<TestBuild> fetch_beta_index(const ServerContext& ctx,
                                        std::chrono::milliseconds timeout) {
  if (ctx.settings.beta_base.empty()) return {};
  const LogFn note = [&ctx](const std::string& l) { ctx.note(l); };
  std::string error;
  const auto body = get_index(ctx, ctx.settings.beta_base + "/index.json", timeout, error);
  if (!body) {
    note(BETA + error);
    return {};
  }
  return beta_index_from_text(*body, note);
}

std::optional<Json> fetch_catalog(const ServerContext& ctx) {
  if (ctx.settings.catalog_base.empty()) return std::nullopt;
  const LogFn note = [&ctx](const std::string& l) { ctx.note(l); };
  std::string error;
  // Passes a zero timeout, whose meaning is up to the HTTP client.
  const auto body = get_index(ctx, ctx.settings.catalog_base + "/index.json", {}, error);
  if (!body) {
    note(CATALOG + error);
    return std::nullopt;
  }
  return catalog_from_text(*body, note);
}

}  // namespace orvane
