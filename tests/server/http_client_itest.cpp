// The shared client against the real local server: agent, redirects, compression, time-outs,
// TLS trust, concurrency and connection reuse; and the settings read from the environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/http_client.h"
#include "server/local_server.h"
#include "server/server_settings.h"
#include "server/services.h"
#include "support/host_process.h"
#include "support/scoped_env.h"

namespace orvane {
namespace {

using test::Console;
using test::LocalServer;
using test::TempDir;
using test::TestCa;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(HttpClient, SharedSessionFollowsRedirectsDecodesAndAlwaysSendsTheAgent) {
  TempDir root;
  LocalServer server(root.path());
  server.put("f/data.txt", std::string(5000, 'a') + "end");
  const auto http = make_http_client();

  const HttpResponse plain = http->get(server.url("/f/data.txt"));
  ASSERT_TRUE(plain.ok()) << plain.error;
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, std::string(5000, 'a') + "end");

  const HttpResponse moved = http->get(server.url("/_fault/redirect/f/data.txt"));
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, plain.body);

  const HttpResponse zipped = http->get(server.url("/_fault/gzip/f/data.txt"));
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  EXPECT_EQ(zipped.body, plain.body);

  const HttpResponse missing = http->get(server.url("/f/none"));
  EXPECT_TRUE(missing.ok());
  EXPECT_EQ(missing.status, 404);

  const HttpResponse posted = http->post_json(server.url("/x/check-update.php"), "{\"a\":1}");
  EXPECT_EQ(posted.body, "{}");

  const auto records = server.records();
  ASSERT_EQ(records.size(), 6u);  // the redirect is two requests
  for (const auto& r : records) EXPECT_EQ(r["headers"]["User-Agent"], USER_AGENT) << r.dump();
  EXPECT_EQ(records.back()["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(records.back()["body"], "{\"a\":1}");
}

TEST(HttpClient, ConnectivityProbeGoesBareAndCountsAnyAnswer) {
  TempDir root;
  LocalServer server(root.path());
  Console console;
  ServerContext ctx = test::local_context(server, console.fn());

  // A captive portal's redirect is an answer: online, and the redirect is not followed.
  ctx.settings.connectivity_url = server.url("/_fault/redirect/");
  EXPECT_TRUE(check_internet(ctx));
  ctx.settings.connectivity_url = server.url("/_fault/status=503/");
  EXPECT_TRUE(check_internet(ctx));
  const auto records = server.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r["method"], "HEAD");
    EXPECT_FALSE(r["headers"].contains("User-Agent"));
  }

  ctx.settings.connectivity_url = "http://127.0.0.1:1/";
  EXPECT_FALSE(check_internet(ctx, 500ms));
  EXPECT_THAT(console.text(), HasSubstr("Check Internet Error: "));
}

TEST(HttpClient, TimeOutIsPerWaitForDataNotForTheWholeTransfer) {
  TempDir root;
  LocalServer server(root.path());
  server.put("f/slow.bin", std::string(1600, 's'));
  const auto http = make_http_client();

  // 16 pieces 140 ms apart: longer than the limit in all, never silent for as long. (libcurl
  // measures the speed once a second, so a limit under two seconds would be too coarse here.)
  HttpRequest req;
  req.url = server.url("/_fault/drip=140/f/slow.bin");
  req.timeout = 2000ms;
  req.deadline = 60s;  // the whole transfer may take its time
  const HttpResponse drip = http->request(req);
  ASSERT_TRUE(drip.ok()) << drip.error;
  EXPECT_EQ(drip.body.size(), 1600u);

  const HttpResponse stall = http->get(server.url("/_fault/stall=3500/f/slow.bin"), 2000ms);
  EXPECT_FALSE(stall.ok());
  EXPECT_THAT(stall.error, HasSubstr("imeout"));
}

TEST(HttpClient, EveryRequestEndsByItsDeadlineHoweverSlowlyTheAnswerTrickles) {
  TempDir root;
  LocalServer server(root.path());
  server.put("f/index.json", std::string(10000, ' ') + "{}");  // 200 s at 20 ms a byte
  const auto http = make_http_client();

  HttpRequest req;
  req.url = server.url("/_fault/trickle=20/f/index.json");
  req.deadline = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const HttpResponse trickled = http->request(req);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(trickled.ok());
  EXPECT_EQ(trickled.error, "no complete answer within 300 ms: " + req.url);

  // Without a deadline of its own, a request's deadline is twice its wait time-out.
  EXPECT_THAT(http->get(req.url, 400ms).error, HasSubstr("no complete answer within 800 ms"));
  HttpRequest file = req;
  file.deadline = 250ms;
  const HttpResponse download = http->download(file, [](std::string_view) { return true; });
  EXPECT_THAT(download.error, HasSubstr("no complete answer within 250 ms"));
}

TEST(HttpClient, BodiesAreCutOffAtTheirLimitAfterDecodingWhileTheyArrive) {
  TempDir root;
  LocalServer server(root.path());
  server.put("f/a.bin", std::string(1000, 'a'));
  const auto http = make_http_client();

  // An endless answer, and a small compressed one that inflates to 64 MiB.
  for (const char* path : {"/_fault/endless/f/a.bin", "/_fault/gzipbomb=64/f/none"}) {
    SCOPED_TRACE(path);
    const HttpResponse r = http->get(server.url(path));
    EXPECT_EQ(r.error, "answer larger than 4 MiB refused: " + server.url(path));
    EXPECT_LE(r.body.size(), INDEX_BODY_LIMIT);
    EXPECT_EQ(r.body.size(), r.body_size);
  }

  // A firmware download stops at its own, larger limit; the receiver never gets more.
  std::uint64_t received = 0;
  const HttpResponse endless =
      http->download(server.url("/_fault/endless/f/a.bin"), [&](std::string_view d) {
        received += d.size();
        return true;
      });
  EXPECT_THAT(endless.error, HasSubstr("answer larger than 32 MiB refused"));
  EXPECT_GT(received, INDEX_BODY_LIMIT);
  EXPECT_LE(received, FIRMWARE_FILE_LIMIT);

  // An announced length over the limit is refused before the body; one within it passes.
  HttpRequest small;
  small.url = server.url("/f/a.bin");
  small.max_body = 999;
  const HttpResponse refused = http->request(small);
  EXPECT_EQ(refused.error, "answer larger than 999 bytes refused: " + small.url);
  EXPECT_EQ(refused.body_size, 0u);
  small.max_body = 1000;
  EXPECT_EQ(http->request(small).body, std::string(1000, 'a'));
}

TEST(HttpClient, CutTransfersAreErrorsThatKeepWhatArrived) {
  TempDir root;
  LocalServer server(root.path());
  server.put("f/a.bin", std::string(1000, 'x'));
  const auto http = make_http_client();

  const HttpResponse cut = http->get(server.url("/_fault/truncate/f/a.bin"));
  EXPECT_FALSE(cut.ok());
  EXPECT_TRUE(cut.partial);
  EXPECT_EQ(cut.body.size(), 500u);
  EXPECT_EQ(cut.header("Content-Length"), "1000");

  // Wine's WinHTTP ends a chunked answer cut short like a whole one: nothing tells them apart.
  const HttpResponse dropped = http->get(server.url("/_fault/drop/f/a.bin"));
  if (!test::under_wine()) {
    EXPECT_FALSE(dropped.ok());
  }
}

TEST(HttpClient, TlsTrustsTheSystemPlusTheExtraAuthoritiesOnly) {
  const TestCa& ca = TestCa::get();
  TempDir root;
  LocalServer server(root.path(), LocalServer::Tls{ca.server_pem, ca.server_key});
  LocalServer rogue(root.path(), LocalServer::Tls{ca.other_server_pem, ca.other_server_key});
  server.put("ok.txt", "hello");
  ASSERT_THAT(server.origin(), ::testing::StartsWith("https://"));

  const HttpResponse untrusted = make_http_client()->get(server.url("/ok.txt"));
  EXPECT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.status, 0);

  {
    test::ScopedEnv env("ORVANE_CA_FILE", ca.ca_pem.string());
    const ServerContext ctx = make_server_context([](const std::string&) {});
    const HttpResponse trusted = ctx.http->get(server.url("/ok.txt"));
    ASSERT_TRUE(trusted.ok()) << trusted.error;
    EXPECT_EQ(trusted.body, "hello");
    // The extra authority adds trust; it does not switch verification off.
    EXPECT_FALSE(ctx.http->get(rogue.url("/ok.txt")).ok());
  }

  Console console;
  const HttpResponse unreadable =
      make_http_client("/nonexistent/ca.pem", console.fn())->get(server.url("/ok.txt"));
  EXPECT_FALSE(unreadable.ok());
  EXPECT_THAT(console.text(), HasSubstr("/nonexistent/ca.pem"));
}

TEST(HttpClient, ManyThreadsShareOneClientAndReuseConnections) {
  TempDir root;
  LocalServer server(root.path());
  server.put("f/n.txt", "n");
  const auto http = make_http_client();

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (http->get(server.url("/f/n.txt")).body == "n") ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 60);

  // A fresh client, and fewer requests than the server serves on one connection.
  server.clear_records();
  const auto fresh = make_http_client();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(fresh->get(server.url("/f/n.txt")).body, "n");
    // Under Wine, WinHTTP pools connections for the whole process, so the fresh client may also be
    // handed one that the threads above opened: which connection serves it is not ours to say
    // there.
#ifndef _WIN32
  std::set<std::string> peers;
  for (const auto& r : server.records()) peers.insert(r["peer"].get<std::string>());
  EXPECT_EQ(peers.size(), 1u) << "one connection for requests in a row";
#endif
}

TEST(ServerSettings, EnvironmentOverridesTheBuildDefaults) {
  {
    test::ScopedEnv a("ORVANE_RELEASE_URL", nullptr), b("ORVANE_BETA_URL", nullptr),
        c("ORVANE_CATALOG_URL", nullptr), d("ORVANE_SERVICE_URL", nullptr);
    const ServerSettings s = ServerSettings::from_env();
    EXPECT_THAT(s.base, ::testing::EndsWith("/update-2804001/"));
    EXPECT_THAT(s.release_base, ::testing::EndsWith("/release-updates"));
    EXPECT_THAT(s.beta_base, ::testing::EndsWith("/beta-updates"));
    EXPECT_EQ(s.catalog_base, "");
  }
  test::ScopedEnv a("ORVANE_RELEASE_URL", ""), b("ORVANE_BETA_URL", "http://h/b//"),
      c("ORVANE_CATALOG_URL", "http://h/c"), d("ORVANE_SERVICE_URL", "http://h/svc"),
      e("ORVANE_CONNECTIVITY_URL", "http://h/probe"), f("ORVANE_PUBLIC_IP_URL", "http://h/ip"),
      g("ORVANE_CA_FILE", "/x/ca.pem");
  const ServerSettings s = ServerSettings::from_env();
#ifndef _WIN32  // Windows' C runtime keeps no empty variable: setting one empty removes it
  EXPECT_EQ(s.release_base, "");  // present but empty: the channel is off
#endif
  EXPECT_EQ(s.beta_base, "http://h/b");
  EXPECT_EQ(s.catalog_base, "http://h/c");
  EXPECT_EQ(s.base, "http://h/svc/");
  EXPECT_EQ(s.connectivity_url, "http://h/probe");
  EXPECT_EQ(s.public_ip_url, "http://h/ip");
  EXPECT_EQ(s.ca_file, "/x/ca.pem");
}

}  // namespace
}  // namespace orvane
