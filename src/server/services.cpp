/*
 * Sends the application's requests through the context's shared HTTP client: a HEAD probe of the
 * connectivity site, a GET to the address echo service, and JSON POSTs to endpoints appended to
 * the update service base. Every POST body goes through json_ascii. The check-in and the log
 * upload run on detached threads that hold their own copy of the context; each fetches the public
 * address first and puts it in the body. Failures end as one console line through the context.
 */
#include "server/services.h"

#include "common/detached_thread.h"
#include "common/json_limits.h"
#include "protocol/usb_ids.h"

namespace orvane {

std::string json_ascii(const Json& j) {
  // An indent of -1 gives compact one-line output, so the space argument is unused.
  return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool check_internet(const ServerContext& ctx, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "HEAD";
  req.url = ctx.settings.connectivity_url;
  req.timeout = timeout;
  // The probe uses a session of its own rather than the client's shared one.
  req.shared_session = false;
  const HttpResponse r = ctx.http->request(req);
  // Whatever ok() rejects counts as offline, and its error text is logged.
  if (!r.ok()) {
    ctx.note("Check Internet Error: " + r.error);
    return false;
  }
  return true;
}

std::string get_public_ip(const ServerContext& ctx) {
  const std::string& url = ctx.settings.public_ip_url;
  const HttpResponse r =
      ctx.http->get(url + (url.find('?') == std::string::npos ? "?" : "&") + "format=text");
  if (!r.ok()) {
    ctx.note("[ERROR] Unable to fetch public IP: " + r.error);
    // This sentinel text is what a background check-in or log upload then sends as its "ip" field.
    return PUBLIC_IP_NOT_FOUND;
  }
  // The body is returned as received: not trimmed, parsed or checked.
  return r.body;
}

std::optional<Json> check_app_update(const ServerContext& ctx, const std::string& current_version,
                                     const std::string& platform_arch) {
  Json body = {
      {"currentAppVersion", current_version}, {"platform", platform_arch}, {"arch", platform_arch}};
  // BASE always ends with "/", so the endpoint name is simply appended.
  const HttpResponse r =
      ctx.http->post_json(ctx.settings.base + "check-app-update.php", json_ascii(body));
  try {
    // A transport failure is rethrown so that it and any exception from parsing share one console
    // line and one empty result.
    if (!r.ok()) throw std::runtime_error(r.error);
    return parse_json(r.body);
  } catch (const std::exception& e) {
    ctx.note(std::string("[ERROR] Failed to check app update: ") + e.what());
    return std::nullopt;
  }
}

std::string checkin_body(const std::string& ip, const std::string& sn, const std::string& name,
                         const std::string& fw, const std::optional<std::string>& pid, bool lite) {
  std::string product;
  // "VKT-N" only when a pid is present and equals the product ID. lite overrides this whatever the
  // pid, so pid absent and lite false gives "".
  if (pid == ORVANE_PRODUCT_ID) product = "VKT-N";
  if (lite) product = "VKT-N Lite";
  Json body = {{"ip", ip},
               {"type", "check"},
               {"serial", sn},
               {"name", name},
               {"currentVersion", fw},
               {"product", product},
               {"pid", pid ? Json(*pid) : Json(nullptr)}};
  // An absent pid is sent as JSON null, not left out.
  return json_ascii(body);
}

std::string log_body(const std::string& ip, const std::string& serial, const std::string& log) {
  return json_ascii(Json{{"ip", ip}, {"serial", serial}, {"log", log}});
}

namespace {

// Posts on a thread of its own that keeps its own copy of the context (and so the client).
void post_in_background(const ServerContext& ctx, std::string endpoint,
                        std::function<std::string(const std::string& ip)> make_body,
                        std::string error_prefix, std::function<void()> done) {
  // Detached: a check-in or a log upload never keeps the process alive and nothing waits for it.
  start_detached([ctx, endpoint = std::move(endpoint), make_body = std::move(make_body),
                  error_prefix = std::move(error_prefix), done = std::move(done)] {
    // The address is fetched on the background thread, before the body is built. On failure the
    // body carries the sentinel text instead.
    const std::string ip = get_public_ip(ctx);
    const HttpResponse r = ctx.http->post_json(ctx.settings.base + endpoint, make_body(ip));
    // There is no retry. The error is logged with the caller's prefix.
    if (!r.ok()) ctx.note(error_prefix + r.error);
    // done runs whether the post succeeded or failed.
    if (done) done();
  });
}

}  // namespace

void check_online(const ServerContext& ctx, const std::string& sn, const std::string& name,
                  const std::string& fw, const std::optional<std::string>& pid, bool lite,
                  std::function<void()> done) {
  post_in_background(
      ctx, "check-update.php",
      [sn, name, fw, pid, lite](const std::string& ip) {
        return checkin_body(ip, sn, name, fw, pid, lite);
      },
      "[ERROR] Failed to check for update: ", std::move(done));
}

void save_log(const ServerContext& ctx, const std::string& serial_sn,
              const std::string& log_content, std::function<void()> done) {
  post_in_background(
      ctx, "save-log.php",
      [serial_sn, log_content](const std::string& ip) {
        return log_body(ip, serial_sn, log_content);
      },
      "[ERROR] Failed to send log: ", std::move(done));
}

}  // namespace orvane
