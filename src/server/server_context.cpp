/*
 * Builds a ServerContext from environment settings, copying the console before moving it into the
 * client factory.
 */
#include "server/server_context.h"

namespace orvane {

ServerContext make_server_context(LogFn console) {
  ServerContext ctx;
  ctx.settings = ServerSettings::from_env();
  ctx.console = console;
  ctx.http = make_http_client(ctx.settings.ca_file, std::move(console));
  return ctx;
}

}  // namespace orvane
