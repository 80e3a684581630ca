/*
 * Routes console notes to the handed-in sink, or to flushed standard output when none was given.
 */
#include "common/console.h"

#include <iostream>

namespace orvane {

void standard_output_console(const std::string& line) {
  std::cout << line << std::endl;
}

void console_note(const ConsoleFn& console, const std::string& line) {
  if (console) {
    console(line);
  } else {
    standard_output_console(line);
  }
}

}  // namespace orvane
