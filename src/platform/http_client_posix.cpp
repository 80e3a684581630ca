// The libcurl client of UNIX systems.
#include <curl/curl.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/console.h"
#include "common/text.h"
#include "platform/http_client.h"

namespace orvane {

namespace {

// Handles kept for reuse (each keeps its live connections and TLS sessions).
constexpr std::size_t MAX_IDLE_HANDLES = 8;
constexpr long MAX_REDIRECTS = 10;

// libcurl measures the deadline on a clock of its own and may end a request a moment before
// ours says it is due: a time-out within this margin of the deadline is the deadline's.
constexpr std::chrono::milliseconds DEADLINE_SLACK{20};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The system's bundle as libcurl would use it, with the extra authorities appended: the extra
// file adds trust and never replaces the system's.
std::string combined_ca_bundle(const std::string& ca_file,
                               const std::function<void(const std::string&)>& console) {
  std::string extra;
  if (!read_whole(ca_file, extra) || extra.empty()) {
    console("[ERROR] Cannot read the certificate authorities of ORVANE_CA_FILE: " + ca_file);
    return "";
  }
  std::string bundle;
  CURL* probe = curl_easy_init();
  char* system_file = nullptr;
  if (probe != nullptr && curl_easy_getinfo(probe, CURLINFO_CAINFO, &system_file) == CURLE_OK &&
      system_file != nullptr) {
    if (!read_whole(system_file, bundle))
      console(std::string("[WARN] Cannot read the system certificate bundle: ") + system_file);
  }
  if (probe != nullptr) curl_easy_cleanup(probe);
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  return bundle + extra;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  const std::size_t n = size * count;
  // Anything but n makes libcurl stop with a write error.
  return static_cast<BodyReceiver*>(user)->take(std::string_view(data, n)) ? n : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  const std::string_view line(data, size * count);
  // A new status line starts the headers of the next answer (redirect, 100 Continue).
  if (line.substr(0, 5) == "HTTP/") {
    headers->clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

// Connections are reused through a pool of handles.
class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient(const std::string& ca_file, std::function<void(const std::string&)> console);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResponse request(const HttpRequest& req) override;
  HttpResponse download(const HttpRequest& req, const BodySink& sink) override;
  using HttpClient::download;

 private:
  HttpResponse perform(const HttpRequest& req, const BodySink* sink);
  void* acquire();
  void release(void* handle);

  std::string ca_bundle_;  // system bundle + extra file, "" = curl's defaults
  std::mutex pool_mutex_;
  std::vector<void*> idle_;
};

CurlHttpClient::CurlHttpClient(const std::string& ca_file,
                               std::function<void(const std::string&)> console) {
  global_init();
  if (!console) console = standard_output_console;
  if (!ca_file.empty()) ca_bundle_ = combined_ca_bundle(ca_file, console);
}

CurlHttpClient::~CurlHttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* CurlHttpClient::acquire() {
  {
    std::lock_guard lk(pool_mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void CurlHttpClient::release(void* handle) {
  {
    std::lock_guard lk(pool_mutex_);
    if (idle_.size() < MAX_IDLE_HANDLES) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpResponse CurlHttpClient::request(const HttpRequest& req) {
  return perform(req, nullptr);
}

HttpResponse CurlHttpClient::download(const HttpRequest& req, const BodySink& sink) {
  return perform(req, &sink);
}

HttpResponse CurlHttpClient::perform(const HttpRequest& req, const BodySink* sink) {
  HttpResponse resp;
  BodyReceiver body_target(resp, sink, req.max_body);
  CURL* h = static_cast<CURL*>(acquire());
  if (h == nullptr) {
    resp.error = "cannot create an HTTP handle";
    return resp;
  }
  // Reset keeps the handle's live connections and TLS sessions, drops every option.
  curl_easy_reset(h);

  const auto timeout = wait_timeout(req);
  const auto deadline = total_deadline(req);
  // "No data for this long" is the low-speed rule of under one byte per second over the window;
  // libcurl counts that window in whole seconds.
  const long idle_seconds = std::max<long>(1, static_cast<long>((timeout.count() + 999) / 1000));
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Addresses come from the server's indexes: only the web's own schemes, redirects included.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idle_seconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle_.empty()) {
    curl_blob blob{ca_bundle_.data(), ca_bundle_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (req.shared_session) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // An announced length over the limit is refused before the body comes (a HEAD answer
    // announces the length of a body it does not send).
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  }
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_slist* headers = nullptr;
  if (req.whole_stream) {
    // The server ends the answer by closing: bytes past the announced length are then read
    // instead of being left on the connection for the next answer.
    headers = curl_slist_append(headers, "Connection: close");
    curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  }
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_target);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);

  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  if (body_target.over_limit() || rc == CURLE_FILESIZE_EXCEEDED) {
    resp.error = too_large_error(req);
  } else if (rc == CURLE_OPERATION_TIMEDOUT &&
             std::chrono::steady_clock::now() - started + DEADLINE_SLACK >= deadline) {
    resp.error = deadline_error(req);
  } else if (rc != CURLE_OK) {
    resp.error = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') resp.error += std::string(": ") + errbuf;
    resp.partial = rc == CURLE_PARTIAL_FILE;
  }
  // The handle must not keep pointers into this call's objects once it goes back to the pool.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  release(h);
  return resp;
}

}  // namespace

std::shared_ptr<HttpClient> make_http_client(const std::string& ca_file,
                                             std::function<void(const std::string&)> console) {
  return std::make_shared<CurlHttpClient>(ca_file, std::move(console));
}

}  // namespace orvane
