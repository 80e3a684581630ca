// The entry of a build without the window (the MinGW build for Windows): only the command line.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "headless/headless.h"
#include "headless/options.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  if (argc < 2 || std::string_view(argv[1]) != "--headless") {
    std::cerr << "This build of Orvane Updater has no window; run it as: orvane-updater "
                 "--headless <command> (--headless --help lists the commands)\n";
    return orvane::EXIT_USAGE;
  }
  const int status = orvane::headless_main(argc, argv);
  // Report threads may still run: end without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
