// Server services against the real local server: the recorded bodies and headers of check-ins
// and log uploads, the address look-up and the application update check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/gate.h"
#include "server/local_server.h"
#include "server/services.h"

namespace orvane {
namespace {

using test::Console;
using test::LocalServer;
using test::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each test gets a fresh served root, its own server process, a console and a context aimed at
// that server.
class Services : public ::testing::Test {
 protected:
  // Runs one background report and waits for its thread to finish. The gate is shared: the
  // thread may still be inside set() when the wait returns.
  template <class Start>
  void run(Start start) {
    // Held by shared_ptr so the callback's copy keeps the gate alive if the worker thread is still
    // inside set() after run returns.
    const auto done = std::make_shared<Gate>();
    start([done] { done->set(); });
    // ASSERT in this helper returns only from run; the calling test continues and then fails on
    // its own checks.
    ASSERT_TRUE(done->wait_for(10s));
  }

  TempDir root;
  // Members are built in declaration order: root must exist before server uses root.path(), and
  // server and console before ctx refers to them.
  LocalServer server{root.path()};
  Console console;
  ServerContext ctx = test::local_context(server, console.fn());
};

TEST_F(Services, CheckInBodiesNameTheProductAndThePid) {
  const struct {
    const char* sn;
    const char* name;
    const char* fw;
    std::optional<std::string> pid;
    bool lite;
    const char* body;
  } cases[] = {
      {"VKTN-1234", "Caf\u00e9 \u2615", "1.5.41", "f085", false,
       R"({"ip":"127.0.0.1","type":"check","serial":"VKTN-1234","name":"Caf\u00e9 \u2615",)"
       R"("currentVersion":"1.5.41","product":"VKT-N","pid":"f085"})"},
      {"L1", "Lite", "2.0.0", "f086", true,
       R"({"ip":"127.0.0.1","type":"check","serial":"L1","name":"Lite","currentVersion":"2.0.0",)"
       R"("product":"VKT-N Lite","pid":"f086"})"},
      {"X", "Y", "1.0.0", "abcd", false,
       R"({"ip":"127.0.0.1","type":"check","serial":"X","name":"Y","currentVersion":"1.0.0",)"
       R"("product":"","pid":"abcd"})"},
      {"STUCK", "STUCK", "STUCK", std::nullopt, false,
       R"({"ip":"127.0.0.1","type":"check","serial":"STUCK","name":"STUCK",)"
       R"("currentVersion":"STUCK","product":"","pid":null})"},
  };
  for (const auto& c : cases) {
    // Cleared per case so that wait_records counts only this case's post.
    server.clear_records();
    run([&](auto done) { check_online(ctx, c.sn, c.name, c.fw, c.pid, c.lite, done); });
    const auto posts = server.wait_records("/update-2804001/check-update.php", 1);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"], c.body);
    EXPECT_EQ(posts[0]["headers"]["Content-Type"], "application/json");
    // Every recorded request, the address look-up included, carries the same User-Agent.
    for (const auto& r : server.records()) EXPECT_EQ(r["headers"]["User-Agent"], USER_AGENT);
  }
  EXPECT_EQ(console.text(), "");
}

TEST_F(Services, LogUploadCarriesTheConsoleText) {
  // An empty serial is still sent as "", and the emoji travels as a UTF-16 surrogate pair escape.
  run([&](auto done) { save_log(ctx, "", "[OK] done \U0001F600\nline 2", done); });
  const auto posts = server.wait_records("/update-2804001/save-log.php", 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"],
            R"({"ip":"127.0.0.1","serial":"","log":"[OK] done \ud83d\ude00\nline 2"})");
  EXPECT_EQ(posts[0]["headers"]["User-Agent"], USER_AGENT);
}

TEST_F(Services, ReportsStillGoOutWithoutThePublicAddress) {
  // An address where the connection is expected to fail: the log is still posted, with "Public IP
  // not found" as the ip and one error line.
  ctx.settings.public_ip_url = "http://127.0.0.1:1/";
  run([&](auto done) { save_log(ctx, "SN1", "log", done); });
  const auto posts = server.wait_records("save-log.php", 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], R"({"ip":"Public IP not found","serial":"SN1","log":"log"})");
  EXPECT_THAT(console.text(), HasSubstr("[ERROR] Unable to fetch public IP: "));

  // A failed report is one console line and nothing else.
  Console c;
  // A fresh console, so the address error above is not counted with the failed reports.
  ctx.console = c.fn();
  // With an unreachable base, each report fails on its own and writes its own error line.
  ctx.settings.base = "http://127.0.0.1:1/";
  run([&](auto done) { check_online(ctx, "A", "B", "C", "f085", false, done); });
  run([&](auto done) { save_log(ctx, "A", "x", done); });
  EXPECT_THAT(c.text(), HasSubstr("[ERROR] Failed to check for update: "));
  EXPECT_THAT(c.text(), HasSubstr("[ERROR] Failed to send log: "));
}

TEST_F(Services, PublicAddressIsTheAnswerWhateverItsStatus) {
  EXPECT_EQ(get_public_ip(ctx), "127.0.0.1");
  // The look-up appends ?format=text to the configured URL, and with a 500 status the answer's
  // body is still returned as the address.
  EXPECT_EQ(server.records().back()["target"], "/myip?format=text");
  ctx.settings.public_ip_url = server.url("/_fault/status=500/myip");
  EXPECT_EQ(get_public_ip(ctx), "fault status 500\n");
}

TEST_F(Services, AppUpdateCheckReadsTheAnswerWhateverItsStatus) {
  server.put("update-2804001/check-app-update.php",
             R"({"updateAvailable":true,"latestVersion":"3.4.0","downloadUrl":"https://x/y"})");
  const auto answer = check_app_update(ctx, "3.3.0", "linux-x64");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["latestVersion"], "3.4.0");
  // arch repeats the platform value in the posted body.
  EXPECT_EQ(server.records().back()["body"],
            R"({"currentAppVersion":"3.3.0","platform":"linux-x64","arch":"linux-x64"})");

  // A 500 status with a JSON body is still accepted and logs nothing, so only the not-JSON and
  // unreachable cases add lines, two in all.
  ctx.settings.base = server.url("/_fault/status=500/update-2804001/");
  EXPECT_TRUE(check_app_update(ctx, "3.3.0", "linux-x64"));
  ctx.settings.base = server.url("/_fault/notjson/update-2804001/");
  EXPECT_FALSE(check_app_update(ctx, "3.3.0", "linux-x64"));
  ctx.settings.base = "http://127.0.0.1:1/";
  EXPECT_FALSE(check_app_update(ctx, "3.3.0", "linux-x64"));
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines)
    EXPECT_THAT(l, ::testing::StartsWith("[ERROR] Failed to check app update: "));
}

TEST_F(Services, HostileAppUpdateAnswersAreRefusedWithOneLineEach) {
  // Fifty thousand nested arrays pass the size cap but exceed the 64-level depth limit. The
  // endless body and the gzip bomb are stopped by the 4 MiB answer cap, and each refusal is
  // exactly one console line.
  std::string deep = "{\"updateAvailable\":true,\"x\":";
  for (int i = 0; i < 50000; ++i) deep += "[";
  server.put("update-2804001/check-app-update.php", deep);
  EXPECT_FALSE(check_app_update(ctx, "3.3.0", "linux-x64"));
  ctx.settings.base = server.url("/_fault/endless/update-2804001/");
  EXPECT_FALSE(check_app_update(ctx, "3.3.0", "linux-x64"));
  ctx.settings.base = server.url("/_fault/gzipbomb=100/update-2804001/");
  EXPECT_FALSE(check_app_update(ctx, "3.3.0", "linux-x64"));
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[ERROR] Failed to check app update: JSON nested deeper than 64 levels refused");
  for (const auto& l : {lines[1], lines[2]})
    EXPECT_THAT(l, ::testing::StartsWith(
                       "[ERROR] Failed to check app update: answer larger than 4 MiB refused: "));
}

}  // namespace
}  // namespace orvane
