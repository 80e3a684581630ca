// orvane-update-server: a local update server for tests and for self-hosting firmware.
//
// Serves a folder tree over HTTP, or HTTPS with a certificate it is given: the release and beta
// channels, the zip catalog and the update-service endpoints are plain files under the root
// (a POST is answered with the file at its path, or "{}" when there is none). In answers ending
// in ".json" or ".php" the text {{origin}} becomes the server's own origin, so indexes can name
// absolute addresses on a port chosen at start. GET /myip answers the caller's address.
//
// With --enable-faults, a path "/_fault/<kind>/<rest>" serves <rest> with a fault, for tests:
//   status=<code>  that status, with the file's body when there is one
//   truncate       half the body under the full Content-Length, then the connection closes
//   drop           chunked, half the body, then the connection closes
//   drip=<ms>      the body in 16 pieces, <ms> apart
//   stall=<ms>     the headers, a pause of <ms>, then the body
//   gzip           the body gzip-encoded
//   redirect       302 to /<rest>
//   nolocation     302 without a Location, with a short body
//   overlong       the whole body under a Content-Length of half its size (connection closed)
//   notjson        an HTML page
// and, for the client's limits on slow and endless answers:
//   trickle=<ms>   the body one byte at a time, <ms> apart, under its full Content-Length
//   endless        the body (or "x" when there is no file) repeated without end, chunked
//   gzipbomb=<MiB> <MiB> MiB of spaces gzip-encoded on the fly (about 1 KB sent per MiB),
//                  chunked; no file needed
//
// With --record FILE, every request (method, target, headers, body) is appended to FILE as one
// JSON line before it is answered.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

struct Options {
  fs::path root = ".";
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert, key;
  std::string record;
  bool faults = false;
};

[[noreturn]] void usage(const char* why) {
  std::cerr << "orvane-update-server: " << why << "\n"
            << "usage: orvane-update-server --root DIR [--host H] [--port N] [--cert PEM --key PEM]"
               " [--record FILE] [--enable-faults]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--root")
      o.root = value();
    else if (a == "--host")
      o.host = value();
    else if (a == "--port")
      o.port = std::atoi(value().c_str());
    else if (a == "--cert")
      o.cert = value();
    else if (a == "--key")
      o.key = value();
    else if (a == "--record")
      o.record = value();
    else if (a == "--enable-faults")
      o.faults = true;
    else
      usage(("unknown option " + a).c_str());
  }
  if (o.cert.empty() != o.key.empty()) usage("--cert and --key go together");
  return o;
}

class Recorder {
 public:
  explicit Recorder(const std::string& file) {
    if (file.empty()) return;
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) usage(("cannot open the record file " + file).c_str());
  }
  // One line per request, written in one call so a reader never sees half a record.
  void record(const httplib::Request& req) {
    if (fd_ < 0) return;
    OrderedJson headers = OrderedJson::object();
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        headers[k] = v;
    OrderedJson line = {
        {"method", req.method}, {"path", req.path},
        {"target", req.target}, {"peer", req.remote_addr + ":" + std::to_string(req.remote_port)},
        {"headers", headers},   {"body", req.body}};
    const std::string text =
        line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
    std::lock_guard lk(m_);
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::cerr << "orvane-update-server: record write failed\n";
  }

 private:
  int fd_ = -1;
  std::mutex m_;
};

std::string gzip(const std::string& in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The fault paths of answers that never end or end too late: the client's deadline and body
// limits are tested on them. True when `fault` was one of them and the answer is set.
bool serve_unbounded(const std::string& fault, const std::optional<std::string>& file,
                     httplib::Response& res) {
  if (fault.starts_with("trickle=") && file) {
    const auto pause = std::chrono::milliseconds(std::atoi(fault.c_str() + 8));
    auto data = std::make_shared<std::string>(*file);
    res.set_content_provider(data->size(), "application/octet-stream",
                             [data, pause](size_t offset, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(pause);
                               return sink.write(data->data() + offset, 1);
                             });
    return true;
  }
  if (fault == "endless") {
    auto piece = std::make_shared<std::string>();
    while (piece->size() < 64 * 1024) *piece += file && !file->empty() ? *file : "x";
    res.set_chunked_content_provider("application/octet-stream",
                                     [piece](size_t, httplib::DataSink& sink) {
                                       return sink.write(piece->data(), piece->size());
                                     });
    return true;
  }
  if (fault.starts_with("gzipbomb=")) {
    const long mebibytes = std::atol(fault.c_str() + 9);
    auto zs = std::shared_ptr<z_stream>(new z_stream{}, [](z_stream* z) {
      deflateEnd(z);
      delete z;
    });
    if (deflateInit2(zs.get(), Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
      throw std::runtime_error("deflateInit2");
    auto spaces = std::make_shared<std::string>(1 << 20, ' ');
    auto done = std::make_shared<long>(0);
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider(
        "application/octet-stream", [zs, spaces, done, mebibytes](size_t, httplib::DataSink& sink) {
          const bool last = ++*done >= mebibytes;
          zs->next_in = reinterpret_cast<Bytef*>(spaces->data());
          zs->avail_in = static_cast<uInt>(spaces->size());
          std::string out;
          char buf[16384];
          do {
            zs->next_out = reinterpret_cast<Bytef*>(buf);
            zs->avail_out = sizeof buf;
            deflate(zs.get(), last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - zs->avail_out);
          } while (zs->avail_in > 0 || (last && zs->avail_out == 0));
          if (!out.empty() && !sink.write(out.data(), out.size())) return false;
          if (last) sink.done();
          return true;
        });
    return true;
  }
  return false;
}

class UpdateServer {
 public:
  UpdateServer(Options o, httplib::Server& srv) : o_(std::move(o)), srv_(srv), rec_(o_.record) {
    o_.root = fs::weakly_canonical(fs::absolute(o_.root));
    srv_.Get("/(.*)", [this](const httplib::Request& q, httplib::Response& r) { handle(q, r); });
    srv_.Post("/(.*)", [this](const httplib::Request& q, httplib::Response& r) { handle(q, r); });
  }
  void set_origin(std::string origin) { origin_ = std::move(origin); }

 private:
  // The file at a request path inside the root, with {{origin}} filled in for index texts.
  std::optional<std::string> file_for(const std::string& path) const {
    const fs::path rel = fs::path(path).relative_path().lexically_normal();
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    const fs::path p = o_.root / rel;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string ext = p.extension().string();
    if (ext == ".json" || ext == ".php") {
      for (std::size_t at; (at = s.find("{{origin}}")) != std::string::npos;)
        s.replace(at, 10, origin_);
    }
    return s;
  }

  static const char* type_of(const std::string& path) {
    return path.size() >= 5 && (path.ends_with(".json") || path.ends_with(".php"))
               ? "application/json"
               : "application/octet-stream";
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    rec_.record(req);
    std::string path = req.path;
    std::string fault;
    if (o_.faults && path.starts_with("/_fault/")) {
      const auto end = path.find('/', 8);
      fault = path.substr(8, end == std::string::npos ? std::string::npos : end - 8);
      path = end == std::string::npos ? "/" : path.substr(end);
    }
    if (fault == "redirect") {
      const auto q = req.target.find('?');
      res.set_redirect(path + (q == std::string::npos ? "" : req.target.substr(q)));
      return;
    }
    if (fault == "nolocation") {
      res.status = 302;
      res.set_content("Found\n", "text/plain");
      return;
    }
    if (fault.starts_with("status=")) {
      // The file's own body when there is one: some answers are read whatever their status.
      res.status = std::atoi(fault.c_str() + 7);
      const auto file = file_for(path);
      res.set_content(file.value_or("fault status " + fault.substr(7) + "\n"),
                      file ? type_of(path) : "text/plain");
      return;
    }
    if (fault == "notjson") {
      res.set_content("<html><body>Not JSON</body></html>\n", "text/html");
      return;
    }
    std::optional<std::string> body = file_for(path);
    if (serve_unbounded(fault, body, res)) return;
    if (!body) {
      if (path == "/")
        body = "ok\n";
      else if (path == "/myip" && req.method == "GET")
        body = req.remote_addr;
      else if (req.method == "POST")
        body = "{}";
    }
    if (!body) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    apply(fault, std::move(*body), type_of(path), res);
  }

  static void apply(const std::string& fault, std::string body, const char* type,
                    httplib::Response& res) {
    auto data = std::make_shared<std::string>(std::move(body));
    if (fault == "gzip") {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip(*data), "application/octet-stream");
    } else if (fault == "truncate") {
      res.set_content_provider(data->size(), "application/octet-stream",
                               [data](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(data->data(), data->size() / 2);
                                 return false;  // closes the connection mid-body
                               });
    } else if (fault == "overlong") {
      // The excess would otherwise be read as the next answer on the same connection.
      res.set_header("Connection", "close");
      res.set_content_provider(data->size() / 2, "application/octet-stream",
                               [data](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(data->data(), data->size());
                                 return true;
                               });
    } else if (fault == "drop") {
      res.set_chunked_content_provider("application/octet-stream",
                                       [data](size_t, httplib::DataSink& sink) {
                                         sink.write(data->data(), data->size() / 2);
                                         return false;
                                       });
    } else if (fault.starts_with("drip=") || fault.starts_with("stall=")) {
      const bool drip = fault[0] == 'd';
      const auto pause = std::chrono::milliseconds(std::atoi(fault.c_str() + (drip ? 5 : 6)));
      const std::size_t piece =
          drip ? std::max<std::size_t>(1, (data->size() + 15) / 16) : data->size();
      res.set_content_provider(
          data->size(), "application/octet-stream",
          [data, pause, piece](size_t offset, size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(pause);
            return sink.write(data->data() + offset, std::min(piece, data->size() - offset));
          });
    } else {
      res.set_content(*data, type);
    }
  }

  Options o_;
  httplib::Server& srv_;
  Recorder rec_;
  std::string origin_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::unique_ptr<httplib::Server> srv;
  if (o.cert.empty()) {
    srv = std::make_unique<httplib::Server>();
  } else {
    srv = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
  }
  if (!srv->is_valid()) usage("cannot set up the server (certificate or key unreadable?)");
  UpdateServer server(o, *srv);
  const int port = o.port == 0 ? srv->bind_to_any_port(o.host)
                               : (srv->bind_to_port(o.host, o.port) ? o.port : -1);
  if (port < 0) usage("cannot bind");
  const std::string origin =
      std::string(o.cert.empty() ? "http" : "https") + "://" + o.host + ":" + std::to_string(port);
  server.set_origin(origin);
  // The first line tells a parent process where to connect.
  std::cout << "listening on " << origin << std::endl;
  return srv->listen_after_bind() ? 0 : 1;
}
