#include "server/catalogs.h"

#include <algorithm>

#include "common/json_limits.h"
#include "firmware/firmware.h"

namespace orvane {

namespace {

// The answer body of an index, or an error text: transport failure or error status.
std::optional<std::string> get_index(const ServerContext& ctx, const std::string& url,
                                     std::chrono::milliseconds timeout, std::string& error) {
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

std::optional<Json> parse_json(const std::string& body, const LogFn& note,
                               const std::string& prefix) {
  try {
    return orvane::parse_json(body);
  } catch (const std::exception& e) {
    note(prefix + e.what());
    return std::nullopt;
  }
}

// Safe names of an index's "files" value; an absent, null or empty value gives none.
std::vector<std::string> safe_files(const Json& element, const LogFn& note,
                                    const std::string& prefix, const std::string& owner) {
  std::vector<std::string> files;
  const auto it = element.find("files");
  if (it == element.end() || it->is_null()) return files;
  if (!it->is_array()) {
    note(prefix + "'files' of " + owner + " is not a list; no files taken");
    return files;
  }
  for (const Json& f : *it)
    if (_safe_name(f)) files.push_back(f.get<std::string>());
  return files;
}

// The value of `key` when present and not null.
const Json* present(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

const Json& value_or_null(const Json& obj, const char* key) {
  static const Json null_value;
  const Json* v = present(obj, key);
  return v ? *v : null_value;
}

void put_common(Json& j, const std::vector<std::string>& files, const std::string& subtitle,
                const std::string& notice, const std::optional<std::string>& tag) {
  j["files"] = files;
  j["subtitle"] = subtitle;
  j["notice"] = notice;
  if (tag) j["tag"] = *tag;
}

const char* const RELEASE = "[ERROR] fetch_release_index: ";
const char* const BETA = "[ERROR] fetch_beta_index: ";
const char* const CATALOG = "[ERROR] fetch_catalog: ";

}  // namespace

Json ReleaseVersion::to_json() const {
  Json j = {{"version", version}};
  put_common(j, files, subtitle, notice, tag);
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
  put_common(j, files, subtitle, notice, tag);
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
    const auto version = _safe_name(value_or_null(el, "version"));
    if (!version) continue;
    ReleaseVersion v;
    v.version = *version;
    v.files = safe_files(el, note, RELEASE, "version " + *version);
    v.subtitle = _safe_line(value_or_null(el, "subtitle"));
    v.notice = _safe_message(value_or_null(el, "notice"));
    if (const Json* tag = present(el, "tag")) v.tag = _safe_line(*tag, _TAG_MAX);
    names.push_back(v.version);
    cat.versions.push_back(std::move(v));
  }
  if (cat.versions.empty()) return std::nullopt;
  const auto latest = _safe_name(value_or_null(*root, "latest"));
  if (latest && std::find(names.begin(), names.end(), *latest) != names.end()) {
    cat.latest = *latest;
  } else {
    cat.latest = _max_version(names);
  }
  if (const Json* tag = present(*root, "tag")) cat.tag = _safe_line(*tag, _TAG_MAX);
  return cat;
}

std::vector<TestBuild> beta_index_from_text(const std::string& body, const LogFn& note) {
  const auto root = parse_json(body, note, BETA);
  if (!root) return {};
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
    const auto name = _safe_name(value_or_null(el, "name"));
    if (!name) continue;
    TestBuild b;
    b.name = *name;
    const Json& label = value_or_null(el, "label");
    if (label.is_null() || label == "") {
      b.label = *name;
    } else {
      b.label = label.is_string() ? label.get<std::string>()
                                  : label.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    b.files = safe_files(el, note, BETA, "build " + *name);
    b.subtitle = _safe_line(value_or_null(el, "subtitle"));
    b.notice = _safe_message(value_or_null(el, "notice"));
    const Json* own_tag = present(el, "tag");
    if (const Json* tag = own_tag ? own_tag : root_tag) b.tag = _safe_line(*tag, _TAG_MAX);
    builds.push_back(std::move(b));
  }
  return builds;
}

std::optional<Json> catalog_from_text(const std::string& body, const LogFn& note) {
  auto root = parse_json(body, note, CATALOG);
  if (!root) return std::nullopt;
  if (!root->is_object() || !root->contains("versions") || !(*root)["versions"].is_array()) {
    note(std::string(CATALOG) + "catalogue mal formé");
    return std::nullopt;
  }
  Json kept = Json::array();
  for (Json& el : (*root)["versions"])
    if (el.is_object() && _safe_name(value_or_null(el, "version"))) kept.push_back(std::move(el));
  (*root)["versions"] = std::move(kept);
  return root;
}

std::optional<ReleaseCatalog> fetch_release_index(const ServerContext& ctx,
                                                  std::chrono::milliseconds timeout) {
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
  const auto body = get_index(ctx, ctx.settings.catalog_base + "/index.json", {}, error);
  if (!body) {
    note(CATALOG + error);
    return std::nullopt;
  }
  return catalog_from_text(*body, note);
}

}  // namespace orvane
