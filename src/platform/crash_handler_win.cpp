// The crash trace on Windows: an unhandled-exception filter (access violation, illegal
// instruction, stack overflow...) and a SIGABRT handler (abort, std::terminate) write the stack
// of the failing thread, then of every other thread of the process (each suspended while it is
// read), then let the process end as it would have. Frames are named through DbgHelp where the
// executable has symbols, else given as module and offset.
#include <windows.h>
// windows.h first
#include <dbghelp.h>
#include <tlhelp32.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/crash_handler.h"
#include "platform/win32_util_win.h"

namespace orvane {
namespace {

constexpr int MAX_FRAMES = 64;

std::atomic<HANDLE> g_file{nullptr};
std::atomic<DWORD> g_crashing_tid{0};
std::mutex g_dbghelp;  // DbgHelp is not thread-safe

void put(const std::string& s) {
  HANDLE f = g_file.load();
  DWORD n = 0;
  if (f != nullptr) ::WriteFile(f, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

std::string hex(DWORD64 v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string frame_text(HANDLE process, DWORD64 pc) {
  std::string text = "  " + hex(pc);
  alignas(SYMBOL_INFO) char sym_buf[sizeof(SYMBOL_INFO) + 256];
  auto* sym = reinterpret_cast<SYMBOL_INFO*>(sym_buf);
  sym->SizeOfStruct = sizeof(SYMBOL_INFO);
  sym->MaxNameLen = 255;
  DWORD64 displacement = 0;
  if (::SymFromAddr(process, pc, &displacement, sym)) {
    text += " " + std::string(sym->Name) + " + " + hex(displacement);
  }
  HMODULE module = nullptr;
  if (::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(pc), &module)) {
    wchar_t name[MAX_PATH] = {};
    ::GetModuleFileNameW(module, name, MAX_PATH);
    const wchar_t* base = std::wcsrchr(name, L'\\');
    text += " (" + win::narrow(base != nullptr ? base + 1 : name) + " + " +
            hex(pc - reinterpret_cast<DWORD64>(module)) + ")";
  }
  return text + "\n";
}

void put_stack(HANDLE thread, CONTEXT ctx, DWORD tid, const char* note) {
  put("\nThread " + std::to_string(tid) + note + ":\n");
  HANDLE process = ::GetCurrentProcess();
  STACKFRAME64 frame{};
  frame.AddrPC.Offset = ctx.Rip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = ctx.Rbp;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Offset = ctx.Rsp;
  frame.AddrStack.Mode = AddrModeFlat;
  std::lock_guard lk(g_dbghelp);
  for (int i = 0; i < MAX_FRAMES; ++i) {
    if (!::StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, &ctx, nullptr,
                       ::SymFunctionTableAccess64, ::SymGetModuleBase64, nullptr) ||
        frame.AddrPC.Offset == 0) {
      break;
    }
    put(frame_text(process, frame.AddrPC.Offset));
  }
}

void put_peers(DWORD self) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    put("(other threads unavailable: " + win::error_text(::GetLastError()) + ")\n");
    return;
  }
  const DWORD pid = ::GetCurrentProcessId();
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL more = ::Thread32First(snap, &te); more; more = ::Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != pid || te.th32ThreadID == self) continue;
    HANDLE t = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
                            FALSE, te.th32ThreadID);
    if (t == nullptr) continue;
    if (::SuspendThread(t) != static_cast<DWORD>(-1)) {
      CONTEXT ctx{};
      ctx.ContextFlags = CONTEXT_FULL;
      if (::GetThreadContext(t, &ctx)) put_stack(t, ctx, te.th32ThreadID, "");
      ::ResumeThread(t);
    }
    ::CloseHandle(t);
  }
  ::CloseHandle(snap);
}

// Only the first failing thread writes; a second one waits for the process to end.
bool claim_report() {
  const DWORD self = ::GetCurrentThreadId();
  DWORD expected = 0;
  if (g_crashing_tid.compare_exchange_strong(expected, self)) return true;
  if (expected != self) ::Sleep(INFINITE);
  return false;
}

const char* exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_STACK_OVERFLOW:
      return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_IN_PAGE_ERROR:
      return "EXCEPTION_IN_PAGE_ERROR";
    default:
      return "exception";
  }
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* info) {
  if (claim_report()) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    put("\nFatal exception " + hex(code) + " (" + exception_name(code) + ")\n");
    put_peers(::GetCurrentThreadId());
    put_stack(::GetCurrentThread(), *info->ContextRecord, ::GetCurrentThreadId(), " (crashed)");
  }
  return EXCEPTION_CONTINUE_SEARCH;  // the process ends with the exception's code
}

void on_abort(int) {
  if (claim_report()) {
    put("\nFatal signal " + std::to_string(SIGABRT) + " (SIGABRT)\n");
    put_peers(::GetCurrentThreadId());
    CONTEXT ctx{};
    ::RtlCaptureContext(&ctx);
    put_stack(::GetCurrentThread(), ctx, ::GetCurrentThreadId(), " (crashed)");
  }
  // The C runtime ends the process with status 3 once this returns.
}

std::string session_line() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_s(&local, &now);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return "\n──── session " + std::string(stamp, n) + " ────\n";
}

}  // namespace

bool install_crash_handler(const std::filesystem::path& logs_dir, CrashTraceTiming) {
  static std::atomic<bool> installed{false};
  if (installed.load()) return true;
  try {
    std::filesystem::create_directories(logs_dir);
    const std::filesystem::path file = logs_dir / "crash_traceback.log";
    HANDLE h = ::CreateFileW(file.wstring().c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      throw std::system_error(win::errno_of(err), std::generic_category(),
                              "cannot open " + file.string() + ": " + win::error_text(err));
    }
    g_file.store(h);
    put(session_line());
    {
      // Symbols are loaded now, not in a dying process.
      std::lock_guard lk(g_dbghelp);
      ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
      ::SymInitialize(::GetCurrentProcess(), nullptr, TRUE);
    }
    // Room for the filter to run after a stack overflow of the main thread.
    ULONG guarantee = 64 * 1024;
    ::SetThreadStackGuarantee(&guarantee);
    ::SetUnhandledExceptionFilter(on_unhandled);
    std::signal(SIGABRT, on_abort);
    installed.store(true);
    return true;
  } catch (const std::exception& e) {
    std::string note = std::string("(crash traceback disabled: ") + e.what() + " )\n";
    std::fputs(note.c_str(), stdout);
    std::fflush(stdout);
    return false;
  }
}

}  // namespace orvane
