#pragma once
// What the system knows about the running process: its executable, its id, the user it runs as,
// the names of its threads, and the local time.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane {

// The file of the running executable; nothing when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// This process's id.
long current_process_id();

// The home folder that the system's user database gives the user this process runs as; nothing
// when there is no entry or it names no folder.
std::optional<std::string> user_home_from_database();

// Names the calling thread, as debuggers and the system's process tools show it. Names longer
// than the system keeps (15 bytes on Linux) are cut.
void set_current_thread_name(const std::string& name);

// Whether this process runs as the superuser (root on UNIX), whom Chromium's sandbox refuses.
// Windows has no such user: false.
bool running_as_superuser();

// Sets a variable of this process's environment; with `overwrite` false a variable that exists
// keeps its value.
void set_environment(const std::string& name, const std::string& value, bool overwrite);

// `t` in the local time zone.
std::tm local_time(std::time_t t);

}  // namespace orvane
