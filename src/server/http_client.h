#pragma once
// The one HTTP client configuration shared by every request to the maker's servers, behind an
// interface so that catalogs, downloads and services also run against fakes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/server_settings.h"

namespace orvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // GET, POST or HEAD
  std::string url;
  HttpHeaders headers;  // besides the User-Agent
  std::string body;     // sent for POST
  // Connection set-up and each wait for data; zero means _TIMEOUT.
  std::chrono::milliseconds timeout{0};
  // The connectivity probe goes without the shared session: no User-Agent, no redirects.
  bool shared_session = true;
};

// Receives an answer's body piece by piece; returning false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;

struct HttpResponse {
  // Transport failure (no answer, time-out, TLS refused, cut transfer); "" when the exchange
  // completed. The status and headers of a cut transfer are kept.
  std::string error;
  // The connection ended before the announced Content-Length was received.
  bool partial = false;
  long status = 0;
  HttpHeaders headers;  // of the last answer when redirects were followed
  std::string body;     // decoded when the answer was compressed; empty when it went to a sink
  std::uint64_t body_size = 0;  // bytes of the (decoded) body received

  bool ok() const { return error.empty(); }
  // The first header of that name (case-insensitive), trimmed.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Safe from several threads at once; never throws for network problems.
  virtual HttpResponse request(const HttpRequest& req) = 0;
  // A GET whose body goes to `sink` as it arrives instead of into memory, so a large file never
  // sits whole in memory. This default, for clients that cannot stream, hands the whole body over
  // at the end.
  virtual HttpResponse download(const std::string& url, const BodySink& sink);

  HttpResponse get(const std::string& url, std::chrono::milliseconds timeout = {});
  // POST of a JSON text with "Content-Type: application/json".
  HttpResponse post_json(const std::string& url, const std::string& json,
                         std::chrono::milliseconds timeout = {});
};

// The libcurl client: redirects followed, compressed answers decoded, TLS verified against the
// system's authorities plus those of `ca_file` when given. Connections are reused through a
// pool of handles.
class CurlHttpClient : public HttpClient {
 public:
  // `ca_file` is read once here; when it cannot be read a note goes to `console` (standard
  // output when empty) and only the system's authorities are trusted.
  explicit CurlHttpClient(const std::string& ca_file = "",
                          std::function<void(const std::string&)> console = {});
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResponse request(const HttpRequest& req) override;
  HttpResponse download(const std::string& url, const BodySink& sink) override;

 private:
  HttpResponse perform(const HttpRequest& req, const BodySink* sink);
  void* acquire();
  void release(void* handle);

  std::string ca_bundle_;  // system bundle + extra file, "" = curl's defaults
  std::mutex pool_mutex_;
  std::vector<void*> idle_;
};

}  // namespace orvane
