// bossac: the updater's own SAMD flasher, on the SAM-BA client library. Takes the command lines
// the update engine runs and prints what it reads.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "samba/bossac_tool.h"

int main(int argc, char** argv) {
  using namespace orvane::samba;
#ifdef SIGPIPE
  // A device that vanishes must end the run with a message, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  FlasherEnv env;
  env.out = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  env.err = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
  if (const char* scale = std::getenv(TIME_SCALE_ENV); scale && *scale) {
    char* end = nullptr;
    const double f = std::strtod(scale, &end);
    if (end == scale || *end != '\0' || !(f > 0.0 && f <= 1.0)) {
      std::fprintf(stderr, "bossac: %s must be a number in (0, 1], not '%s'\n", TIME_SCALE_ENV,
                   scale);
      return 1;
    }
    env.scale(f);
  }
  return run_flasher(std::vector<std::string>(argv + 1, argv + argc), env);
}
