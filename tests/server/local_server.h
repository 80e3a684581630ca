#pragma once
// Test fixtures of the server tests: the real update server as a child process, a test
// certificate authority made with the openssl command, a console that keeps its lines, and
// a server context aimed at a local server. Both programs are Linux ones; the Windows build's
// tests start them too (support/host_process.h).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "server/server_context.h"
#include "support/firmware_fixture.h"
#include "support/host_process.h"

namespace orvane::test {

// A certificate authority and a server certificate for 127.0.0.1 that it signed, made once per
// test process; `other_*` is a second, untrusted authority's server certificate.
struct TestCa {
  std::filesystem::path ca_pem, server_pem, server_key, other_server_pem, other_server_key;

  static const TestCa& get() {
    static TempDir dir;
    static const TestCa ca = make(dir.path());
    return ca;
  }

 private:
  static void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (HostProcess(argv).wait(&out) != 0) throw std::runtime_error("openssl failed: " + out);
  }
  static void authority(const std::filesystem::path& d, const std::string& stem) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", host_path(d / (stem + ".key")), "-out", host_path(d / (stem + ".pem")),
             "-days", "2", "-subj", "/CN=Orvane " + stem, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
  }
  static void server_cert(const std::filesystem::path& d, const std::string& ca,
                          const std::string& stem) {
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", host_path(d / (stem + ".key")), "-out", host_path(d / (stem + ".csr")),
             "-subj", "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", host_path(d / (stem + ".csr")), "-CA",
             host_path(d / (ca + ".pem")), "-CAkey", host_path(d / (ca + ".key")),
             "-CAcreateserial", "-out", host_path(d / (stem + ".pem")), "-days", "2", "-extfile",
             host_path(d / "ext.cnf")});
  }
  static TestCa make(const std::filesystem::path& d) {
    write_file(d / "ext.cnf",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    authority(d, "ca");
    authority(d, "other-ca");
    server_cert(d, "ca", "server");
    server_cert(d, "other-ca", "other-server");
    return {d / "ca.pem", d / "server.pem", d / "server.key", d / "other-server.pem",
            d / "other-server.key"};
  }
};

// The update server on a free port of 127.0.0.1, serving `root`, recording every request and
// with the fault paths on. Stopped (killed) at the end of the scope.
class LocalServer {
 public:
  struct Tls {
    std::filesystem::path cert, key;
  };

  explicit LocalServer(std::filesystem::path root, std::optional<Tls> tls = std::nullopt)
      : root_(std::move(root)), record_(records_dir_ / "requests.jsonl") {
    std::filesystem::create_directories(root_);
    std::vector<std::string> argv = {ORVANE_UPDATE_SERVER, "--root",           host_path(root_),
                                     "--record",           host_path(record_), "--enable-faults"};
    if (tls) {
      argv.insert(argv.end(), {"--cert", host_path(tls->cert), "--key", host_path(tls->key)});
    }
    child_ = std::make_unique<HostProcess>(argv);
    std::string out;
    while (out.find('\n') == std::string::npos) {
      const auto chunk = child_->read(4096);
      if (!chunk) throw std::runtime_error("update server did not start: " + out);
      out += *chunk;
    }
    const std::string prefix = "listening on ";
    if (out.rfind(prefix, 0) != 0) throw std::runtime_error("update server said: " + out);
    origin_ = out.substr(prefix.size(), out.find('\n') - prefix.size());
  }
  ~LocalServer() = default;  // the server is killed with child_
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  const std::string& origin() const { return origin_; }
  std::string url(const std::string& path) const { return origin_ + path; }
  const std::filesystem::path& root() const { return root_; }

  // Writes a file served at `path` (relative to the root).
  void put(const std::string& path, std::string_view content) const {
    write_file(root_ / path, content);
  }

  // The complete records so far (a line still being written is not read).
  std::vector<Json> records() const {
    std::ifstream in(record_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Json> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(Json::parse(text.substr(start, nl - start)));
    return out;
  }
  // Records whose path ends with `suffix`, waiting up to `timeout` for at least `n` of them.
  std::vector<Json> wait_records(
      const std::string& suffix, std::size_t n,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<Json> hits;
      for (auto& r : records())
        if (r["path"].get<std::string>().ends_with(suffix)) hits.push_back(std::move(r));
      if (hits.size() >= n || std::chrono::steady_clock::now() > deadline) return hits;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void clear_records() const { std::ofstream(record_, std::ios::trunc); }

 private:
  TempDir records_dir_;
  std::filesystem::path root_;
  std::filesystem::path record_;
  std::unique_ptr<HostProcess> child_;
  std::string origin_;
};

// Console lines kept for the test, from any thread.
class Console {
 public:
  LogFn fn() {
    return [this](const std::string& l) {
      std::lock_guard lk(m_);
      lines_.push_back(l);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  std::string text() const {
    std::string t;
    for (const auto& l : lines()) t += l + "\n";
    return t;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// A context whose every address points at `server`: BASE is /update-2804001/, the channels
// /release, /beta and /catalog, the echo /myip and the probe /.
inline ServerContext local_context(const LocalServer& server, const LogFn& console,
                                   const std::string& ca_file = "") {
  ServerContext ctx;
  ctx.settings.base = server.url("/update-2804001/");
  ctx.settings.release_base = server.url("/release");
  ctx.settings.beta_base = server.url("/beta");
  ctx.settings.catalog_base = server.url("/catalog");
  ctx.settings.connectivity_url = server.url("/");
  ctx.settings.public_ip_url = server.url("/myip");
  ctx.settings.ca_file = ca_file;
  ctx.console = console;
  ctx.http = make_http_client(ca_file, console);
  return ctx;
}

}  // namespace orvane::test
