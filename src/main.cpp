// The program's entry: chooses the front-end. `orvane-updater --headless ...` is the command
// line, which creates nothing of the window; anything else opens the window, in a build that
// has one (the MinGW build for Windows has only the command line).
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "headless/headless.h"
#if ORVANE_WITH_WINDOW
#include "app/window_main.h"
#else
#include <iostream>

#include "headless/options.h"
#endif

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  if (argc > 1 && std::string_view(argv[1]) == "--headless") {
    const int status = orvane::headless_main(argc, argv);
    // Report threads may still run: end without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
  }
#if ORVANE_WITH_WINDOW
  return orvane::window_main(argc, argv);
#else
  std::cerr << "This build of Orvane Updater has no window; run it as: orvane-updater "
               "--headless <command> (--headless --help lists the commands)\n";
  return orvane::EXIT_USAGE;
#endif
}
