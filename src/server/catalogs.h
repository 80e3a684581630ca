#pragma once
// The three indexes of the update server: the release index, the beta index and the zip
// catalog. Each read makes one request, cleans what it keeps and never throws: on any problem
// it returns its empty result and writes one console line.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "server/server_context.h"
#include "server/server_text.h"

namespace orvane {

// What an index declares of one file it lists, to be met before the file is accepted.
struct DeclaredFile {
  std::optional<std::uint64_t> size;  // bytes
  std::optional<std::string> sha256;  // 64 lowercase hexadecimal digits
  bool operator==(const DeclaredFile&) const = default;
};
// By file name, as the list of files writes it. An index entry declares them in its "checks":
// {"<file>": {"size": <bytes>, "sha256": "<hex>"}}, each field optional.
using DeclaredFiles = std::map<std::string, DeclaredFile>;

// The "checks" of an index entry already read and cleaned (a catalog entry the selection keeps):
// the declarations that are readable.
DeclaredFiles declared_files(const Json& entry);

// One version of the release channel, every text cleaned.
struct ReleaseVersion {
  std::string version;             // a safe name
  std::vector<std::string> files;  // safe names, as the index writes them
  std::string subtitle;
  std::string notice;
  std::optional<std::string> tag;  // only when the index entry has one
  DeclaredFiles checks;            // of listed files only
  Json to_json() const;
  bool operator==(const ReleaseVersion&) const = default;
};

// The release catalog: the same shape as the zip catalog ("latest" and "versions").
struct ReleaseCatalog {
  std::string latest;                    // one of the listed versions, or "" when none is numeric
  std::vector<ReleaseVersion> versions;  // never empty
  std::optional<std::string> tag;        // only when the index root has one
  Json to_json() const;
};

// One build of the beta channel.
struct TestBuild {
  std::string name;   // a safe name: folder on the server and on disk
  std::string label;  // shown to the user, without control characters; else the name
  std::vector<std::string> files;
  std::string subtitle;
  std::string notice;
  std::optional<std::string> tag;  // the build's own, else the index root's
  DeclaredFiles checks;            // of listed files only
  Json to_json() const;
  bool operator==(const TestBuild&) const = default;
};

// Zero means REQUEST_TIMEOUT.
std::optional<ReleaseCatalog> fetch_release_index(const ServerContext& ctx,
                                                  std::chrono::milliseconds timeout = {});
std::vector<TestBuild> fetch_beta_index(const ServerContext& ctx,
                                        std::chrono::milliseconds timeout = {});
// The zip catalog as the server wrote it, less the elements of "versions" that are not objects
// or have no safe "version"; versions and "latest" trimmed (an unsafe "latest" is dropped), and
// the texts shown to the user cleaned as in the release index.
std::optional<Json> fetch_catalog(const ServerContext& ctx);

// The readers' work on an answer body already received: parsing, checks, cleaning and the same
// console lines. Any byte string is accepted. A refused name or declaration is told in one line
// that names it in escaped form.
std::optional<ReleaseCatalog> release_index_from_text(const std::string& body, const LogFn& note);
std::vector<TestBuild> beta_index_from_text(const std::string& body, const LogFn& note);
std::optional<Json> catalog_from_text(const std::string& body, const LogFn& note);

}  // namespace orvane
