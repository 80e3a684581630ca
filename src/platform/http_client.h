#pragma once
// The HTTP client shared by every request to the maker's servers, behind an interface so that
// catalogs, downloads and services also run against fakes; each system has its own client
// (http_client_posix: libcurl, http_client_win: WinHTTP).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// Sent on every request to the maker's servers: the server refuses generic library agents.
inline constexpr std::string_view USER_AGENT = "Mozilla/5.0 OrvaneUpdater/3.3.0";
// Connection set-up and each wait for data (not a whole transfer).
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{30000};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The whole of one request, redirects and body included: a server that sends a byte now and
// then never trips the wait time-out alone. Twice the wait time-out; a request given a shorter
// time-out (the prefetch, the connectivity probe) gets twice that.
inline constexpr std::chrono::milliseconds REQUEST_DEADLINE = 2 * REQUEST_TIMEOUT;
// A firmware file or catalog archive: the largest at 110 KB/s.
inline constexpr std::chrono::milliseconds DOWNLOAD_DEADLINE{5 * 60 * 1000};

// Bodies are counted after decoding, while they arrive: a longer one is cut off and refused.
// Indexes and service answers are a few KB.
inline constexpr std::uint64_t INDEX_BODY_LIMIT = 4ull << 20;
// The largest image the device holds: an ESP32 image fills at most the WiFi module's 16 MiB
// flash; the SAMD21 application area is 248 KiB and the nRF images, written as JSON arrays of
// byte values, a few MiB at most.
inline constexpr std::uint64_t DEVICE_IMAGE_MAX = 16ull << 20;
// Firmware files and catalog archives (a whole set): twice the largest image.
inline constexpr std::uint64_t FIRMWARE_FILE_LIMIT = 2 * DEVICE_IMAGE_MAX;

struct HttpRequest {
  std::string method = "GET";  // GET, POST or HEAD
  std::string url;
  HttpHeaders headers;  // besides the User-Agent
  std::string body;     // sent for POST
  // Connection set-up and each wait for data; zero means REQUEST_TIMEOUT.
  std::chrono::milliseconds timeout{0};
  // The whole request; zero means REQUEST_DEADLINE, scaled down with a shorter time-out.
  std::chrono::milliseconds deadline{0};
  // The longest body accepted, after decoding.
  std::uint64_t max_body = INDEX_BODY_LIMIT;
  // The connectivity probe goes without the shared session: no User-Agent, no redirects.
  bool shared_session = true;
  // Read the answer to the end of its connection instead of stopping at its Content-Length, so
  // that a body longer than announced shows in `body_size` (the caller compares the two); the
  // connection is closed after it. Files are downloaded this way.
  bool whole_stream = false;
};

// Receives an answer's body piece by piece; returning false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;

struct HttpResponse {
  // Transport failure (no answer, time-out, deadline passed, body over its limit, TLS refused,
  // cut transfer); "" when the exchange completed. The status and headers of a cut transfer
  // are kept.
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
  // A request whose body goes to `sink` as it arrives instead of into memory, so a large file
  // never sits whole in memory. This default, for clients that cannot stream, hands the whole
  // body over at the end.
  virtual HttpResponse download(const HttpRequest& req, const BodySink& sink);

  // A GET of a firmware file or archive: FIRMWARE_FILE_LIMIT and DOWNLOAD_DEADLINE.
  HttpResponse download(const std::string& url, const BodySink& sink);
  HttpResponse get(const std::string& url, std::chrono::milliseconds timeout = {});
  // POST of a JSON text with "Content-Type: application/json".
  HttpResponse post_json(const std::string& url, const std::string& json,
                         std::chrono::milliseconds timeout = {});
};

// The system's client: libcurl on UNIX, WinHTTP on Windows. Redirects followed (http and https
// only), compressed answers decoded, TLS verified against the system's authorities plus those of
// `ca_file` when given, connections reused. `ca_file` is read once here; when it cannot be read
// a note goes to `console` (standard output when empty) and only the system's authorities are
// trusted.
std::shared_ptr<HttpClient> make_http_client(const std::string& ca_file = "",
                                             std::function<void(const std::string&)> console = {});

// What the system clients share.

// Connection set-up and each wait for data: the request's time-out, or REQUEST_TIMEOUT.
std::chrono::milliseconds wait_timeout(const HttpRequest& req);
// The whole request: its deadline, or REQUEST_DEADLINE scaled to its wait time-out.
std::chrono::milliseconds total_deadline(const HttpRequest& req);
// The errors of an answer over its body limit and of a request past its deadline.
std::string too_large_error(const HttpRequest& req);
std::string deadline_error(const HttpRequest& req);

// Takes an answer's decoded body as it arrives: counts it against the request's limit, then
// hands it to the sink or keeps it in the response.
class BodyReceiver {
 public:
  BodyReceiver(HttpResponse& resp, const BodySink* sink, std::uint64_t max_body)
      : resp_(resp), sink_(sink), max_body_(max_body) {}
  // False when the piece would pass the limit (`over_limit` then tells) or the sink stopped.
  bool take(std::string_view piece);
  bool over_limit() const { return over_limit_; }

 private:
  HttpResponse& resp_;
  const BodySink* sink_;  // null: into the response's body
  std::uint64_t max_body_;
  bool over_limit_ = false;
};

}  // namespace orvane
