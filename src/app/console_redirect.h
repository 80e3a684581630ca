#pragma once
// The packaged application has no terminal: its standard output and standard error (every
// console note, and the output of child processes that inherit them) go to logs/app.log.
#include <filesystem>

namespace orvane {

// Appends to <user_data_dir>/logs/app.log and points file descriptors 1 and 2 at it, line
// buffered, after writing the launch line. On failure prints "(log redirect failed: ... )" and
// leaves the outputs as they were; returns whether the redirection is in place.
bool redirect_console_to_app_log(const std::filesystem::path& user_data_dir);

}  // namespace orvane
