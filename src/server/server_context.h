#pragma once
// What every request to the servers needs: the shared client, the settings and the console
// (standard output, the console log file of an installed build). A small value: background
// threads keep their own copy, and with it the client.
#include <memory>
#include <string>

#include "common/console.h"
#include "common/types.h"
#include "platform/http_client.h"
#include "server/server_settings.h"

namespace orvane {

struct ServerContext {
  std::shared_ptr<HttpClient> http;
  ServerSettings settings;
  LogFn console;  // standard output when empty

  void note(const std::string& line) const { console_note(console, line); }
};

// The application's context: settings from the environment and the system's client.
ServerContext make_server_context(LogFn console = {});

}  // namespace orvane
