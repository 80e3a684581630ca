// Linux programs for the tests: child processes on Linux; under Wine, Linux processes that Wine
// starts, their output and end carried by tests/support/host_run.sh over a socket pair.
#include "support/host_process.h"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#endif

#include <fstream>
#include <stdexcept>

#include "platform/process.h"
#include "support/firmware_fixture.h"
#ifdef _WIN32
#include "platform/win32_util_win.h"
#endif

namespace orvane::test {

#ifndef _WIN32

bool under_wine() {
  return false;
}

std::string host_path(const std::filesystem::path& p) {
  return p.string();
}

struct HostProcess::Impl {
  std::unique_ptr<ChildProcess> child;
};

HostProcess::HostProcess(const std::vector<std::string>& argv)
    : impl_(new Impl{start_process(argv, true)}) {}

HostProcess::~HostProcess() {
  // wait_for with zero checks without blocking; a child that still runs is killed so the wait
  // below cannot hang.
  if (!impl_->child->wait_for(std::chrono::milliseconds(0))) impl_->child->kill();
  impl_->child->wait();
}

std::optional<std::string> HostProcess::read(std::size_t max) {
  return impl_->child->read_stdout(max);
}

int HostProcess::wait(std::string* rest) {
  // Output is drained until read returns nullopt, and kept only when `rest` is given; the exit
  // code then comes from the child's own wait.
  while (auto chunk = read(4096))
    if (rest != nullptr) *rest += *chunk;
  return impl_->child->wait();
}

#else

namespace {

// Wine's own entries for its path conversions; absent on Windows itself.
template <class Fn>
Fn wine_entry(const char* name) {
  // Looked up at run time in kernel32, so the binary still loads on Windows itself and fails only
  // when a conversion is actually asked for.
  void* fn = reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name));
  if (fn == nullptr)
    throw std::runtime_error(std::string("Linux programs run only under Wine (no ") + name + ")");
  return reinterpret_cast<Fn>(fn);
}

std::filesystem::path dos_path(const std::string& linux_path) {
  // Static, so the lookup happens on the first call only; if it throws, a later call tries again.
  static const auto fn = wine_entry<WCHAR*(CDECL*)(LPCSTR)>("wine_get_dos_file_name");
  WCHAR* dos = fn(linux_path.c_str());
  if (dos == nullptr) throw std::runtime_error("no Windows path for " + linux_path);
  // The returned buffer is copied into `out` before HeapFree releases it.
  std::filesystem::path out(dos);
  ::HeapFree(::GetProcessHeap(), 0, dos);
  return out;
}

[[noreturn]] void socket_failed(const char* what) {
  throw std::runtime_error(std::string("host process: ") + what + " failed, WSA error " +
                           std::to_string(::WSAGetLastError()));
}

// A connected pair of TCP sockets on the loopback: ours, and the one the program gets.
std::pair<SOCKET, SOCKET> socket_pair() {
  // Winsock is started once per process; a failed start is remembered and makes every later call
  // fail at once.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) socket_failed("WSAStartup");
  const SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  if (listener == INVALID_SOCKET) socket_failed("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one and getsockname then writes it into addr for the
  // connect below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(listener);
    socket_failed("listen");
  }
  const SOCKET ours = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  if (ours == INVALID_SOCKET ||
      ::connect(ours, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(listener);
    socket_failed("connect");
  }
  // Only our own connection is taken: its peer must be the socket just connected.
  sockaddr_in mine{};
  len = sizeof mine;
  ::getsockname(ours, reinterpret_cast<sockaddr*>(&mine), &len);
  // Another local program could connect to the listening port first; any such connection is closed
  // and accept is tried again until the peer's port equals ours.
  for (;;) {
    sockaddr_in peer{};
    len = sizeof peer;
    const SOCKET theirs = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    if (theirs == INVALID_SOCKET) {
      ::closesocket(listener);
      ::closesocket(ours);
      socket_failed("accept");
    }
    if (peer.sin_port == mine.sin_port) {
      ::closesocket(listener);
      return {ours, theirs};
    }
    ::closesocket(theirs);
  }
}

}  // namespace

bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string host_path(const std::filesystem::path& p) {
  static const auto fn = wine_entry<char*(CDECL*)(LPCWSTR)>("wine_get_unix_file_name");
  char* unix_path = fn(std::filesystem::absolute(p).wstring().c_str());
  if (unix_path == nullptr) throw std::runtime_error("no Linux path for " + p.string());
  std::string out(unix_path);
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return out;
}

struct HostProcess::Impl {
  SOCKET socket = INVALID_SOCKET;
  TempDir dir;  // the exit status
  bool ended = false;
};

HostProcess::HostProcess(const std::vector<std::string>& argv) : impl_(new Impl) {
  // The runner gets the Linux path of dir/status first, then argv; wait later reads the exit
  // status from that file.
  const std::string runner = (tests_dir() / "support" / "host_run.sh").generic_string();
  const auto [ours, theirs] = socket_pair();
  impl_->socket = ours;
  std::wstring cmdline = win::quoted_argument(win::widen(runner)) + L" " +
                         win::quoted_argument(win::widen(host_path(impl_->dir / "status")));
  for (const auto& a : argv) cmdline += L" " + win::quoted_argument(win::widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  // The one socket serves as standard input, output and error, so everything the program writes
  // arrives on `ours`.
  si.hStdInput = si.hStdOutput = si.hStdError = reinterpret_cast<HANDLE>(theirs);
  PROCESS_INFORMATION pi{};
  // Wine answers with no process handle: the program is not a Windows one.
  const BOOL ok = ::CreateProcessW(dos_path(runner).wstring().c_str(), cmdline.data(), nullptr,
                                   nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  // The error is taken before closesocket, which could overwrite it.
  const DWORD err = ::GetLastError();
  ::closesocket(theirs);
  if (!ok) {
    ::closesocket(ours);
    impl_->socket = INVALID_SOCKET;
    throw std::runtime_error("cannot start " + runner + ": error " + std::to_string(err));
  }
  if (pi.hProcess != nullptr) ::CloseHandle(pi.hProcess);
  if (pi.hThread != nullptr) ::CloseHandle(pi.hThread);
}

HostProcess::~HostProcess() {
  // With no socket there is nothing to drain or close.
  if (impl_->socket == INVALID_SOCKET) return;
  // The runner kills the program when our end goes quiet, then lets go of the socket.
  if (!impl_->ended) {
    ::shutdown(impl_->socket, SD_SEND);
    // Reading until recv reports the end waits for the runner to let go; a program already seen to
    // end skips this.
    while (read(4096)) {
    }
  }
  ::closesocket(impl_->socket);
}

std::optional<std::string> HostProcess::read(std::size_t max) {
  // Once the end has been seen, reads stay at nullopt without touching the socket.
  if (impl_->ended) return std::nullopt;
  // Capped at 65536 so the size passed to recv always fits an int.
  std::string buf(std::min<std::size_t>(max, 65536), '\0');
  const int n = ::recv(impl_->socket, buf.data(), static_cast<int>(buf.size()), 0);
  // An orderly close (0) and an error (negative) both count as the end.
  if (n <= 0) {
    impl_->ended = true;
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

int HostProcess::wait(std::string* rest) {
  while (auto chunk = read(4096))
    if (rest != nullptr) *rest += *chunk;
  std::ifstream in(impl_->dir / "status");
  int code = -1;
  // A missing status file, or one not holding a number, also gives -1; e.g. 0 or 3 are returned as
  // they are, while 130 becomes -1.
  if (!(in >> code) || code > 128) return -1;  // killed, or the runner itself went
  return code;
}

#endif

}  // namespace orvane::test
