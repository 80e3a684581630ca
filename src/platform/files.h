#pragma once
// File opens whose flags only the system's own calls can give: append-only, not inherited by
// the tools the program runs, or pointed at by the standard outputs.
#include <cstdio>
#include <filesystem>
#include <string>

namespace orvane {

// Opens `file` for appending, creating it when missing (readable by all, writable by the user).
// The handle is not inherited by child processes. Throws std::system_error naming the file.
std::FILE* open_append_file(const std::filesystem::path& file);

// Points standard output and standard error at `file`, appending and creating it when missing;
// child processes started afterwards inherit them. Flushes both first. Throws std::system_error
// naming the file or the call that failed.
void redirect_standard_streams(const std::filesystem::path& file);

// Creates a new empty file named <dir>/<stem><six random characters><suffix> and returns its
// path. Throws std::system_error naming `dir` when it cannot.
std::filesystem::path create_unique_file(const std::filesystem::path& dir, const std::string& stem,
                                         const std::string& suffix);

}  // namespace orvane
