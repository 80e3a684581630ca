/*
 * Tests the display helpers against a FakeTable, whose NativeWindowApi entries log their calls and
 * can be made to fail, and a Console that collects printed lines. It covers the Windows DPI
 * awareness choice and its fallback, the styling applied when the window shows, the transparency
 * decision per system, the macOS rename and the icon choice. It also checks that the real table's
 * calls for other systems throw.
 */
#include "app/native_integration.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/firmware_fixture.h"

namespace orvane {
namespace {

// A function table that records the calls made to it; each entry can be made to fail.
struct FakeTable {
  std::vector<std::string> calls;
  bool ctx_ok = true;
  bool thread_pmv2 = true;
  bool missing_dpi = false;
  bool dwm_throws = false;
  std::string macos_version = "15.2";
  bool version_throws = false;

  // With missing_dpi set, the three DPI entries stay empty functions. The lambdas capture this, so
  // the returned table must not outlive its FakeTable.
  NativeWindowApi api() {
    NativeWindowApi t;
    if (!missing_dpi) {
      t.set_process_dpi_awareness_context_pmv2 = [this] {
        calls.push_back("ctx");
        return ctx_ok;
      };
      t.set_process_dpi_awareness_per_monitor = [this] {
        calls.push_back("awareness");
        return true;
      };
      t.thread_dpi_context_is_pmv2 = [this] {
        calls.push_back("thread");
        return thread_pmv2;
      };
    }
    t.set_rounded_corners = [this](NativeWindow) {
      if (dwm_throws) throw std::runtime_error("dwmapi missing");
      calls.push_back("corners");
    };
    t.enable_shadow = [this](NativeWindow) { calls.push_back("shadow"); };
    t.set_application_name = [this](const std::string& n) { calls.push_back("name:" + n); };
    t.macos_product_version = [this] {
      if (version_throws) throw std::runtime_error("no plist");
      return macos_version;
    };
    return t;
  }
};

struct Console {
  std::vector<std::string> lines;
  ConsoleFn fn() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

TEST(DpiAwareness, PerMonitorV2WhenTheFirstCallSucceeds) {
  FakeTable t;
  Console c;
  set_dpi_awareness_win(t.api(), c.fn());
  // When the PMv2 call succeeds, the per-monitor fallback is never called, and the thread context
  // is then queried for the log line.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"ctx", "thread"}));
  EXPECT_EQ(c.lines,
            std::vector<std::string>{"[DPI] awareness set: PerMonitorV2 (context is PMv2: True)"});
}

TEST(DpiAwareness, FallsBackWhenAwarenessWasAlreadySet) {
  FakeTable t;
  t.ctx_ok = false;
  t.thread_pmv2 = false;
  Console c;
  set_dpi_awareness_win(t.api(), c.fn());
  // A failed PMv2 call falls back to per-monitor awareness, and the log names it "(fallback)".
  EXPECT_EQ(t.calls, (std::vector<std::string>{"ctx", "awareness", "thread"}));
  EXPECT_EQ(c.lines, std::vector<std::string>{
                         "[DPI] awareness set: PerMonitorV1 (fallback) (context is PMv2: False)"});
}

TEST(DpiAwareness, MissingFunctionsPrintTheSkipNote) {
  FakeTable t;
  t.missing_dpi = true;
  Console c;
  set_dpi_awareness_win(t.api(), c.fn());
  ASSERT_EQ(c.lines.size(), 1u);
  // rfind at position 0 is a prefix test: the note starts with the skip text and ends with " )".
  EXPECT_EQ(c.lines[0].rfind("(dpi awareness skipped: ", 0), 0u) << c.lines[0];
  EXPECT_EQ(c.lines[0].substr(c.lines[0].size() - 2), " )");
}

TEST(WindowShown, WindowsGetsRoundedCornersOthersTheShadow) {
  // A non-null address to pass as the native window; the fake calls ignore what it points to.
  const int dummy = 0;
  for (Os os : {Os::Windows, Os::Mac, Os::Linux}) {
    FakeTable t;
    Console c;
    on_window_shown(os, t.api(), &dummy, c.fn());
    EXPECT_EQ(t.calls, std::vector<std::string>{os == Os::Windows ? "corners" : "shadow"});
    EXPECT_TRUE(c.lines.empty());
  }
}

TEST(WindowShown, FailuresPrintTheirNotes) {
  FakeTable t;
  t.dwm_throws = true;
  Console c;
  const int dummy = 0;
  on_window_shown(Os::Windows, t.api(), &dummy, c.fn());
  // The Windows note carries the exception text. On Mac, a null window skips the shadow without
  // calling it.
  on_window_shown(Os::Mac, t.api(), nullptr, c.fn());  // no native window yet
  EXPECT_EQ(c.lines, (std::vector<std::string>{"(rounded corners skipped: dwmapi missing )",
                                               "(window shadow skipped: no native window )"}));
}

TEST(Transparency, DecisionPerSystem) {
  struct Case {
    Os os;
    bool sw;
    std::string version;
    bool version_throws;
    bool expected;
  };
  // Mac is transparent below major version 26, or with the switch. An empty version counts as 0,
  // while "x" or a throwing lookup gives false. Linux follows the switch, and Windows is never
  // transparent.
  const Case cases[] = {
      {Os::Windows, true, "", false, false},  // never transparent, whatever the switch
      {Os::Mac, false, "15.2", false, true}, {Os::Mac, false, "26.0", false, false},
      {Os::Mac, true, "26.1", false, true},  {Os::Mac, false, "", false, true},  // "" counts as 0
      {Os::Mac, false, "x", false, false},   {Os::Mac, false, "", true, false},
      {Os::Linux, false, "", false, false},  {Os::Linux, true, "", false, true},
  };
  for (const auto& k : cases) {
    FakeTable t;
    t.macos_version = k.version;
    t.version_throws = k.version_throws;
    Console c;
    EXPECT_EQ(prepare_display(k.os, k.sw, t.api(), c.fn()), k.expected)
        << static_cast<int>(k.os) << " " << k.sw << " '" << k.version << "'";
    // Only Windows touches DPI awareness.
    EXPECT_EQ(!t.calls.empty(), k.os == Os::Windows);
  }
}

TEST(AppName, OnlyMacIsRenamedAndFailuresAreNoted) {
  FakeTable t;
  Console c;
  rename_app_mac(Os::Linux, t.api(), c.fn());
  rename_app_mac(Os::Mac, t.api(), c.fn());
  // Linux calls nothing, and Mac sets the name "Orvane Updater".
  EXPECT_EQ(t.calls, std::vector<std::string>{"name:Orvane Updater"});
  NativeWindowApi broken;
  // A table with only this entry set: its exception text goes into the skip note.
  broken.set_application_name = [](const std::string&) { throw std::runtime_error("no bundle"); };
  rename_app_mac(Os::Mac, broken, c.fn());
  EXPECT_EQ(c.lines, std::vector<std::string>{"(app name rename skipped: no bundle )"});
}

TEST(AppIcon, ExistingFileAndIcoOnlyOnWindows) {
  test::TempDir dir;
  test::write_file(dir / "app-icon.png");
  test::write_file(dir / "app-icon.ICO");
  // An icon path is returned only when the file exists. On Windows it must be an .ico, and the
  // uppercase extension is accepted.
  EXPECT_EQ(choose_app_icon(Os::Linux, dir / "app-icon.png"), dir / "app-icon.png");
  EXPECT_EQ(choose_app_icon(Os::Mac, dir / "app-icon.png"), dir / "app-icon.png");
  EXPECT_EQ(choose_app_icon(Os::Windows, dir / "app-icon.png"), std::nullopt);
  EXPECT_EQ(choose_app_icon(Os::Windows, dir / "app-icon.ICO"), dir / "app-icon.ICO");
  EXPECT_EQ(choose_app_icon(Os::Linux, dir / "missing.png"), std::nullopt);
}

#ifdef _WIN32
TEST(WindowsTable, TheMacCallsAreUnsupported) {
  // The real table throws for the Mac calls on Windows.
  const NativeWindowApi& t = native_window_api();
  const int dummy = 0;
  EXPECT_THROW(t.enable_shadow(&dummy), std::runtime_error);
  EXPECT_THROW(t.macos_product_version(), std::runtime_error);
}
#else
TEST(LinuxTable, ShadowIsANoOpAndWindowsCallsAreUnsupported) {
  // On other systems, the real table's shadow call does nothing, while the Windows and Mac calls
  // throw.
  const NativeWindowApi& t = native_window_api();
  const int dummy = 0;
  EXPECT_NO_THROW(t.enable_shadow(&dummy));
  EXPECT_THROW(t.set_process_dpi_awareness_context_pmv2(), std::runtime_error);
  EXPECT_THROW(t.macos_product_version(), std::runtime_error);
}
#endif

}  // namespace
}  // namespace orvane
