// Child processes on Windows: CreateProcess with the arguments quoted as the C runtime reads
// them back (no shell), without a console window, standard input from NUL, outputs on pipes.
// Each child runs in a job object that ends with it: a kill, or the end of this process, also
// ends whatever the child started. The parent's ends of the pipes are overlapped, so one thread
// can wait on both outputs, the child and a deadline at once.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/process.h"
#include "platform/process_end.h"
#include "platform/win32_util_win.h"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using win::Handle;

// How long output is still collected once the child is gone but something keeps the pipes open.
constexpr milliseconds DRAIN_GRACE{1000};
constexpr DWORD CHUNK = 4096;

enum class ErrMode { pipe, merge, discard };

[[noreturn]] void start_failed(const std::string& program, DWORD err) {
  throw ProcessStartError("could not start " + program + ": " + win::error_text(err));
}

// A pipe whose read end (ours) is overlapped and whose write end the child inherits.
struct Pipe {
  Handle read;
  Handle write;
};

Pipe make_pipe(const std::string& program) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\orvane-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial.fetch_add(1));
  Pipe p;
  p.read.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!p.read) start_failed(program, ::GetLastError());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  p.write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.write) start_failed(program, ::GetLastError());
  return p;
}

// Reads of one pipe, one overlapped read at a time.
class PipeReader {
 public:
  explicit PipeReader(Handle pipe) : pipe_(std::move(pipe)) {
    event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    open_ = static_cast<bool>(pipe_) && static_cast<bool>(event_);
  }
  ~PipeReader() {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &ov_);
      DWORD n = 0;
      ::GetOverlappedResult(pipe_.get(), &ov_, &n, TRUE);
    }
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool open() const { return open_; }
  HANDLE event() const { return event_.get(); }

  // Starts a read when none is pending. False when the pipe has ended.
  bool start(std::size_t max) {
    if (!open_ || pending_) return open_;
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    want_ = static_cast<DWORD>(std::min<std::size_t>(max, sizeof buf_));
    if (::ReadFile(pipe_.get(), buf_, want_, nullptr, &ov_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
    } else {
      open_ = false;
    }
    return open_;
  }

  // The result of the pending read once its event is set: the bytes, or nullopt at the end.
  std::optional<std::string> finish() {
    DWORD n = 0;
    pending_ = false;
    if (!::GetOverlappedResult(pipe_.get(), &ov_, &n, TRUE) && n == 0) {
      open_ = false;  // broken pipe: every writer has gone
      return std::nullopt;
    }
    return std::string(buf_, n);
  }

  // Blocks until bytes or the end.
  std::optional<std::string> read(std::size_t max) {
    std::lock_guard lk(m_);
    if (max == 0) return open_ ? std::optional<std::string>("") : std::nullopt;
    for (;;) {
      if (!start(max)) return std::nullopt;
      ::WaitForSingleObject(event_.get(), INFINITE);
      auto got = finish();
      if (!got) return std::nullopt;
      if (!got->empty()) return got;
    }
  }

 private:
  std::mutex m_;
  Handle pipe_;
  Handle event_;
  OVERLAPPED ov_{};
  char buf_[CHUNK];
  DWORD want_ = 0;
  bool pending_ = false;
  bool open_ = false;
};

class WinChild final : public ChildProcess {
 public:
  WinChild(const std::vector<std::string>& argv, ErrMode err_mode) {
    if (argv.empty() || argv[0].empty()) throw ProcessStartError("could not start: no program");
    const std::string& program = argv[0];
    Pipe out = make_pipe(program);
    Pipe err;
    if (err_mode == ErrMode::pipe) err = make_pipe(program);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
    if (!in) start_failed(program, ::GetLastError());
    Handle null_err;
    HANDLE err_handle = out.write.get();
    if (err_mode == ErrMode::pipe) err_handle = err.write.get();
    if (err_mode == ErrMode::discard) {
      null_err.reset(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr));
      if (!null_err) start_failed(program, ::GetLastError());
      err_handle = null_err.get();
    }

    job_.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!job_) start_failed(program, ::GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof limits);

    // The child inherits these three handles and nothing else of ours: not the session log,
    // not the serial ports, not another child's pipes.
    HANDLE inherited[3] = {in.get(), out.write.get(), err_handle};
    const DWORD n_inherited = err_handle == out.write.get() ? 2 : 3;
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
        !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     n_inherited * sizeof(HANDLE), nullptr, nullptr)) {
      start_failed(program, ::GetLastError());
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = out.write.get();
    si.StartupInfo.hStdError = err_handle;
    si.lpAttributeList = attrs;

    std::wstring cmdline;
    for (const auto& a : argv) {
      if (!cmdline.empty()) cmdline += L' ';
      cmdline += win::quoted_argument(win::widen(a));
    }
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so that nothing it starts can escape it.
    const BOOL ok =
        ::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, nullptr, &si.StartupInfo, &pi);
    const DWORD start_err = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    if (!ok) start_failed(program, start_err);
    process_.reset(pi.hProcess);
    Handle thread(pi.hThread);
    pid_ = static_cast<int>(pi.dwProcessId);
    ::AssignProcessToJobObject(job_.get(), process_.get());
    ::ResumeThread(thread.get());
    // Our copies of the child's ends go, so the pipes end when the child's do.
    out.write.reset();
    err.write.reset();
    out_ = std::make_unique<PipeReader>(std::move(out.read));
    if (err_mode == ErrMode::pipe) err_ = std::make_unique<PipeReader>(std::move(err.read));
  }

  ~WinChild() override {
    if (!wait_for(milliseconds(0))) {
      kill();
      wait();
    }
  }

  std::optional<std::string> read_stdout(std::size_t max) override { return out_->read(max); }
  std::optional<std::string> read_stderr(std::size_t max) override {
    if (!err_) return std::nullopt;
    return err_->read(max);
  }

  std::optional<int> wait_for(milliseconds timeout) override {
    const auto ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
    if (::WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0) return std::nullopt;
    return exit_code();
  }

  int wait() override {
    ::WaitForSingleObject(process_.get(), INFINITE);
    return exit_code();
  }

  void kill() override {
    // Once the child has ended its process object stays ours, so the kill never meets another
    // process; the job still holds what it started.
    if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) killed_ = true;
    ::TerminateJobObject(job_.get(), 1);
  }

  int pid() const override { return pid_; }

  PipeReader* out_reader() { return out_.get(); }
  PipeReader* err_reader() { return err_.get(); }
  HANDLE process() const { return process_.get(); }

 private:
  int exit_code() {
    if (killed_.load()) return -1;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return -1;
    return static_cast<int>(code);
  }

  Handle job_;
  Handle process_;
  int pid_ = -1;
  std::atomic<bool> killed_{false};
  std::unique_ptr<PipeReader> out_;
  std::unique_ptr<PipeReader> err_;
};

}  // namespace

std::unique_ptr<ChildProcess> start_process(const std::vector<std::string>& argv,
                                            bool merge_stderr) {
  return std::make_unique<WinChild>(argv, merge_stderr ? ErrMode::merge : ErrMode::pipe);
}

ProcessResult run_process(const std::vector<std::string>& argv, std::optional<milliseconds> timeout,
                          bool capture_stderr) {
  WinChild child(argv, capture_stderr ? ErrMode::pipe : ErrMode::discard);
  ProcessResult res;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  struct Stream {
    PipeReader* reader;
    std::string* sink;
  };
  std::vector<Stream> streams = {{child.out_reader(), &res.out}};
  if (child.err_reader()) streams.push_back({child.err_reader(), &res.err});
  std::optional<Clock::time_point> ended;  // the child is gone (or killed): drain a short while
  bool exited = false;

  for (;;) {
    std::vector<HANDLE> waits;
    std::vector<Stream*> map;
    for (auto& s : streams) {
      if (s.reader->start(CHUNK)) {
        waits.push_back(s.reader->event());
        map.push_back(&s);
      }
    }
    if (waits.empty()) break;
    const auto now = Clock::now();
    if (!exited && !res.timed_out && deadline && now >= *deadline) {
      child.kill();
      res.timed_out = true;
      ended = now;
    }
    if (ended && now - *ended >= DRAIN_GRACE) break;
    if (!exited) waits.push_back(child.process());
    milliseconds slice{INFINITE - 1};
    if (ended) slice = std::chrono::ceil<milliseconds>(*ended + DRAIN_GRACE - now);
    if (deadline && !ended) slice = std::chrono::ceil<milliseconds>(*deadline - now);
    const DWORD r = ::WaitForMultipleObjects(
        static_cast<DWORD>(waits.size()), waits.data(), FALSE,
        static_cast<DWORD>(std::clamp<long long>(slice.count(), 0, INFINITE - 1)));
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + map.size()) {
      Stream* s = map[r - WAIT_OBJECT_0];
      if (auto got = s->reader->finish()) s->sink->append(*got);
    } else if (r == WAIT_OBJECT_0 + map.size() && !exited) {
      exited = true;
      if (!ended) ended = Clock::now();
    } else if (r == WAIT_FAILED) {
      break;
    }
  }

  return end_of_run(child, res, deadline);
}

}  // namespace orvane
