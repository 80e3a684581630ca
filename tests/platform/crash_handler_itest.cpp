#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/crash_handler.h"
#include "support/firmware_fixture.h"

// The crashing child is this same executable, re-run with ORVANE_CRASH_CHILD set: it installs
// the handler, parks a second thread in a recognisable function and dies of the named signal.
// The functions have C linkage and are exported (-rdynamic) so their names show in the traces.
namespace {
std::atomic<bool> g_parked{false};
}

extern "C" {

__attribute__((noinline)) void orvane_test_parked_thread() {
  g_parked.store(true);
  for (;;) {
    timespec pause{0, 50'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

__attribute__((noinline)) void orvane_test_crash_now(const char* how) {
  if (std::strcmp(how, "abort") == 0) {
    // Through a pointer the optimiser cannot see: a direct call to a function that never
    // returns would be moved to a nameless cold section, and the trace would lose our name.
    void (*volatile do_abort)() = std::abort;
    do_abort();
  }
  // A page with no access at all: a real invalid access that no sanitizer intercepts first.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}
}

namespace {

const bool g_child_ran = [] {
  const char* how = std::getenv("ORVANE_CRASH_CHILD");
  const char* logs = std::getenv("ORVANE_CRASH_LOGS");
  if (how == nullptr || logs == nullptr) return false;
  if (!orvane::install_crash_handler(logs, {std::chrono::milliseconds(300)})) std::_Exit(3);
  std::thread(orvane_test_parked_thread).detach();
  while (!g_parked.load()) std::this_thread::yield();
  if (std::strcmp(how, "segv-with-deaf-thread") == 0) {
    // A thread that blocks every signal never answers the request for its trace.
    std::atomic<bool> deaf{false};
    std::thread([&deaf] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      deaf.store(true);
      for (;;) pause();
    }).detach();
    while (!deaf.load()) std::this_thread::yield();
  }
  orvane_test_crash_now(how);
  std::_Exit(4);  // not reached
}();

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

#if defined(__SANITIZE_THREAD__)
constexpr int SANITIZER_THREADS = 1;
#else
constexpr int SANITIZER_THREADS = 0;
#endif

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run_crashing_child(const char* how, const fs::path& logs) {
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // the crashes are intended: no core files
    ::setenv("ORVANE_CRASH_CHILD", how, 1);
    ::setenv("ORVANE_CRASH_LOGS", logs.c_str(), 1);
    ::execl("/proc/self/exe", "crash_handler_itest", static_cast<char*>(nullptr));
    ::_exit(5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

struct Case {
  const char* how;
  int signal;
  const char* name;
};

class CrashHandler : public ::testing::TestWithParam<Case> {};

TEST_P(CrashHandler, WritesTheTracesOfAllThreadsAndDiesOfTheSameSignal) {
  const Case& c = GetParam();
  orvane::test::TempDir tmp;
  const fs::path logs = tmp / "logs";
  run_crashing_child(c.how, logs);  // an earlier session in the same file
  const int status = run_crashing_child(c.how, logs);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), c.signal);

  const std::string text = read_file(logs / "crash_traceback.log");
  const std::string session_re = "\n──── session [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} ────\n";
  EXPECT_TRUE(std::regex_search(text, std::regex("^" + session_re)));
  // The second session starts after the first one's report: the file is appended to.
  const std::string last_session = text.substr(text.rfind("\n──── session "));
  ASSERT_TRUE(std::regex_search(last_session, std::regex(session_re)));
  EXPECT_THAT(last_session, HasSubstr(std::string("Fatal signal ") + std::to_string(c.signal) +
                                      " (" + c.name + ")\n"));

  // One section per thread: "Thread <tid>:" for the others, "(crashed)" for the faulting one.
  const std::regex header("\nThread ([0-9]+)( \\(crashed\\))?:\n");
  std::set<std::string> tids;
  std::string parked_section, crashed_section;
  auto it = std::sregex_iterator(last_session.begin(), last_session.end(), header);
  for (; it != std::sregex_iterator(); ++it) {
    tids.insert((*it)[1]);
    auto next = std::next(it);
    std::size_t from = static_cast<std::size_t>(it->position() + it->length());
    std::size_t to = next == std::sregex_iterator() ? last_session.size()
                                                    : static_cast<std::size_t>(next->position());
    std::string body = last_session.substr(from, to - from);
    ((*it)[2].matched ? crashed_section : parked_section) += body;
  }
  // ThreadSanitizer holds a signal back until the thread reaches one of its safe points, and now
  // and then the parked thread does not get there within the bound: its answer is checked
  // without it (the count of silent threads below still holds).
  if (SANITIZER_THREADS == 0) {
    EXPECT_GE(tids.size(), 2u) << last_session;
    EXPECT_THAT(parked_section, HasSubstr("orvane_test_parked_thread")) << last_session;
  }
  EXPECT_THAT(crashed_section, HasSubstr("orvane_test_crash_now")) << last_session;
  // ThreadSanitizer's own background thread blocks signals: it never answers either.
  const int missing = (std::strcmp(c.how, "segv-with-deaf-thread") == 0) + SANITIZER_THREADS;
  if (missing == 0) {
    EXPECT_THAT(last_session, Not(HasSubstr("did not answer"))) << last_session;
  } else if (SANITIZER_THREADS == 0) {
    EXPECT_THAT(last_session,
                HasSubstr("\n(" + std::to_string(missing) + " thread(s) did not answer)\n"));
  } else {
    // Under ThreadSanitizer only a lower bound holds (see above).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(last_session, m,
                                  std::regex("\n\\(([0-9]+) thread\\(s\\) did not answer\\)\n")))
        << last_session;
    EXPECT_GE(std::stoi(m[1]), missing) << last_session;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashHandler,
                         ::testing::Values(Case{"segv", SIGSEGV, "SIGSEGV"},
                                           Case{"abort", SIGABRT, "SIGABRT"},
                                           Case{"segv-with-deaf-thread", SIGSEGV, "SIGSEGV"}),
                         [](const auto& info) {
                           std::string name = info.param.how;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(CrashHandlerInstall, UnwritableFolderIsANote) {
  orvane::test::TempDir tmp;
  orvane::test::write_file(tmp / "logs", "not a folder");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(orvane::install_crash_handler(tmp / "logs"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("(crash traceback disabled: "));
  EXPECT_THAT(out, ::testing::EndsWith(" )\n"));
}

}  // namespace
