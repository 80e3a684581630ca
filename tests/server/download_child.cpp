// A child process for the kill test: downloads into one destination again and again until it
// is killed. Usage: orvane-download-child <release base> <version> <file>... -- <dest root>
#include <iostream>
#include <string>
#include <vector>

#include "server/downloads.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  orvane::ServerContext ctx = orvane::make_server_context();
  ctx.settings.release_base = argv[1];
  orvane::ReleaseVersion entry;
  entry.version = argv[2];
  int i = 3;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) entry.files.push_back(argv[i]);
  if (i + 1 >= argc) return 2;
  const std::filesystem::path dest_root = argv[i + 1];
  const orvane::LogFn quiet = [](const std::string&) {};
  std::cout << "ready" << std::endl;
  for (;;) {
    if (!orvane::ensure_release_version(ctx, entry.version, entry, dest_root, quiet)) return 1;
    orvane::_download_file(ctx, argv[1] + std::string("/") + entry.version + "/" + entry.files[0],
                           dest_root / "loose.bin");
  }
}
