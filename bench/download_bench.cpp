// Downloads from the local update server, over HTTP and HTTPS:
//  - a 16 MiB file fetched by our client and by the curl command line, alternately, in the same
//    run: the median time of each, MiB/s, and ours/curl (goal: at most 1.10);
//  - the peak memory of a process that downloads and extracts the largest archive the extractor
//    accepts (32 entries, 64 MiB in all), against the same process fetching a small file.
// Usage: download_bench [--rounds N]. Prints one line per figure.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/process.h"
#include "server/downloads.h"
#include "server/local_server.h"
#include "server/zip_builder.h"

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MIB = 1024 * 1024;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Peak resident memory (MiB) of a forked child that runs `work`; the child exits 1 on failure.
template <class Work>
double child_peak_mib(Work work) {
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 0;
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
      rc = 1;
    }
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    throw std::runtime_error("memory probe failed");
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void throughput(const char* scheme, const test::LocalServer& server, const std::string& ca,
                const fs::path& work, int rounds) {
  const std::string url = server.url("/files/big.bin");
  const ServerContext ctx = test::local_context(
      server, [](const std::string&) {}, ca);
  std::vector<double> ours, curl;
  for (int i = 0; i < rounds; ++i) {
    const fs::path a = work / "ours.bin", b = work / "curl.bin";
    fs::remove(a);
    fs::remove(b);
    auto t0 = Clock::now();
    download_file(ctx, url, a);
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    std::vector<std::string> argv = {"curl", "-sS", "--fail", "-o", b.string(), url};
    if (!ca.empty()) argv.insert(argv.begin() + 1, {"--cacert", ca});
    t0 = Clock::now();
    const ProcessResult r = run_process(argv, std::chrono::seconds(60));
    curl.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (r.exit_code != 0 || fs::file_size(a) != 16 * MIB || fs::file_size(b) != 16 * MIB)
      throw std::runtime_error("a 16 MiB download came out wrong");
  }
  const double o = median(ours), c = median(curl);
  std::printf(
      "16 MiB over %s: ours %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s), ours/curl %.2f"
      " (median of %d)\n",
      scheme, o, 16 / o, c, 16 / c, o / c, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

  try {
    test::TempDir dir;
    const auto& ca = test::TestCa::get();
    test::LocalServer plain(dir / "root");
    test::LocalServer tls(dir / "root", test::LocalServer::Tls{ca.server_pem, ca.server_key});
    plain.put("files/big.bin", random_bytes(16 * MIB, 1));
    plain.put("files/small.bin", random_bytes(4096, 2));
    std::vector<test::ZipEntry> entries;
    for (unsigned i = 0; i < MAX_ZIP_ENTRIES; ++i)
      entries.push_back({"part" + std::to_string(i) + ".bin",
                         random_bytes(MAX_ZIP_UNCOMPRESSED / MAX_ZIP_ENTRIES, 10 + i)});
    plain.put("files/largest.zip", test::zip_archive(entries));
    entries.clear();

    // Memory first, while this process has started no thread that a fork could catch mid-lock.
    const auto probe = [&](const char* file, bool extract) {
      return child_peak_mib([&] {
        const ServerContext ctx = test::local_context(plain, [](const std::string&) {});
        const fs::path out = dir / (std::string("probe-") + file);
        download_file(ctx, plain.url(std::string("/files/") + file), out);
        if (extract) safe_extract(out, dir / "probe-extracted");
      });
    };
    const double small = probe("small.bin", false);
    const double largest = probe("largest.zip", true);
    std::printf(
        "peak memory: %.1f MiB for a 4 KiB file, %.1f MiB for the largest accepted"
        " archive (%zu entries, %llu MiB): %.1f MiB more\n",
        small, largest, MAX_ZIP_ENTRIES,
        static_cast<unsigned long long>(MAX_ZIP_UNCOMPRESSED / MIB), largest - small);

    fs::create_directories(dir / "work");
    throughput("http", plain, "", dir / "work", rounds);
    throughput("https", tls, ca.ca_pem.string(), dir / "work", rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
