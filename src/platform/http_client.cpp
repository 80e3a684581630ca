// The part of the HTTP client that is the same on every system.
#include "platform/http_client.h"

#include "common/text.h"

namespace orvane {

namespace {

// "4 MiB" for whole mebibytes, else the byte count.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t MIB = 1ull << 20;
  // For example, 4194304 gives "4 MiB", while 1048577 gives "1048577 bytes". Anything under 1 MiB,
  // zero included, is given in bytes.
  return bytes >= MIB && bytes % MIB == 0 ? std::to_string(bytes / MIB) + " MiB"
                                          : std::to_string(bytes) + " bytes";
}

// "60 s" for whole seconds, else milliseconds.
std::string duration_text(std::chrono::milliseconds d) {
  // For example, 60000 gives "60 s", 1500 gives "1500 ms", and zero gives "0 s".
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                               : std::to_string(d.count()) + " ms";
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Both sides are lowercased, so "content-length" finds "Content-Length". When a name repeats,
  // the first match wins.
  const std::string wanted = ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == wanted) return v;
  return std::nullopt;
}

HttpResponse HttpClient::get(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  return request(req);
}

HttpResponse HttpClient::post_json(const std::string& url, const std::string& json,
                                   std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json;
  req.timeout = timeout;
  return request(req);
}

HttpResponse HttpClient::download(const std::string& url, const BodySink& sink) {
  HttpRequest req;
  req.url = url;
  req.deadline = DOWNLOAD_DEADLINE;
  req.max_body = FIRMWARE_FILE_LIMIT;
  req.whole_stream = true;
  return download(req, sink);
}

HttpResponse HttpClient::download(const HttpRequest& req, const BodySink& sink) {
  HttpResponse r = request(req);
  r.body_size = r.body.size();
  // The sink is skipped for an empty body. Its refusal becomes the error only when the request
  // itself succeeded, so a transport error is never overwritten.
  if (!r.body.empty() && !sink(r.body) && r.ok()) r.error = "the receiver stopped the transfer";
  r.body.clear();
  return r;
}

std::chrono::milliseconds wait_timeout(const HttpRequest& req) {
  return req.timeout.count() > 0 ? req.timeout : REQUEST_TIMEOUT;
}

std::chrono::milliseconds total_deadline(const HttpRequest& req) {
  // For example, a 10 s time-out with no deadline gives 60000 * 10000 / 30000 = 20000 ms.
  return req.deadline.count() > 0
             ? req.deadline
             : REQUEST_DEADLINE * wait_timeout(req).count() / REQUEST_TIMEOUT.count();
}

std::string too_large_error(const HttpRequest& req) {
  return "answer larger than " + size_text(req.max_body) + " refused: " + req.url;
}

std::string deadline_error(const HttpRequest& req) {
  return "no complete answer within " + duration_text(total_deadline(req)) + ": " + req.url;
}

bool BodyReceiver::take(std::string_view piece) {
  // Decoded bytes: a small compressed answer that inflates without end stops here too.
  if (piece.size() > max_body_ - resp_.body_size) {
    over_limit_ = true;
    return false;
  }
  resp_.body_size += piece.size();
  if (sink_ == nullptr) {
    resp_.body.append(piece);
    return true;
  }
  return (*sink_)(piece);
}

}  // namespace orvane
