// The program's entry: chooses the front-end. `orvane-updater --headless ...` is the command
// line, which creates nothing of the window; anything else opens the window.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/window_main.h"
#include "headless/headless.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  if (argc > 1 && std::string_view(argv[1]) == "--headless") {
    const int status = orvane::headless_main(argc, argv);
    // Report threads may still run: end without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return orvane::window_main(argc, argv);
}
