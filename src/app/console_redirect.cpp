/*
 * Points stdout and stderr at logs/app.log under the user data folder, line-buffered, and marks
 * each launch with a header line.
 */
#include "app/console_redirect.h"

#include <cstdio>
#include <string>

#include "common/env.h"
#include "platform/files.h"

namespace orvane {

bool redirect_console_to_app_log(const std::filesystem::path& user_data_dir) {
  try {
    std::filesystem::path dir = user_data_dir / "logs";
    std::filesystem::create_directories(dir);
    std::filesystem::path file = dir / "app.log";
    redirect_standard_streams(file);
    // Line buffering sends each note to the file as soon as its line ends instead of waiting for a
    // full buffer.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
    std::string user = env_or("USER", "?");
    std::fputs(("\n──── app launched at " + user + " ────\n").c_str(), stdout);
    std::fflush(stdout);
    return true;
  } catch (const std::exception& e) {
    std::string note = std::string("(log redirect failed: ") + e.what() + " )\n";
    std::fputs(note.c_str(), stdout);
    std::fflush(stdout);
    return false;
  }
}

}  // namespace orvane
