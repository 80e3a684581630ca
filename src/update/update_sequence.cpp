/*
 * Runs the five update steps in table order, each through an UpdateSteps object, starting from one
 * port that a step's preparation may replace. run_update_sequence wraps the caller's log in wlog.
 * wlog marks the running step as failed on any line that starts with "[ERROR]", and turns progress
 * lines into StepProgress events. For each step the loop checks for a stop, fires the injection
 * hook and applies the skip rule, then hands the step to run_attempts, which retries it through
 * attempt_step. UpdateSequence holds the steps, I/O, timing and stop flag and forwards run to
 * run_update_sequence.
 */
#include "update/update_sequence.h"

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "update/engine_hooks.h"
#include "update/step_progress.h"

namespace orvane {

namespace {

using std::chrono::milliseconds;

// One row of STEP_TABLE. The name is also the text that attempt_step and skipped compare against,
// so renaming a row means changing those comparisons too.
struct StepRecord {
  std::string_view name;
  milliseconds delay;  // the pause after the step succeeded
  int retries;         // attempts, at least 1
};

// The order here is the run order. Only STEP-1 and STEP-3 get three attempts: a failing STEP-3 is
// tried at attempts 1, 2 and 3, then reported. The other steps fail on their first error. The
// delay follows every success, including STEP-5's.
constexpr std::array<StepRecord, 5> STEP_TABLE = {{
    {"STEP-1", milliseconds{2000}, 3},
    {"STEP-2", milliseconds{2000}, 1},
    {"STEP-3", milliseconds{3000}, 3},
    {"STEP-4", milliseconds{3000}, 1},
    {"STEP-5", milliseconds{2000}, 1},
}};

// What one run of the sequence works with.
struct Job {
  // References only: a Job lives inside one run_update_sequence call, and the arguments it refers
  // to outlive that call.
  const std::string& device_sn;
  const std::string& device_name;
  const FirmwareSet& fw;
  UpdateSteps& steps;
  const StepContext& io;
};

// One attempt of a step: its preparation, which finds the port to use from the current one (and
// makes it the current one), then its operation on that port.
void attempt_step(std::string_view step, const Job& job, std::string& current, const LogFn& log) {
  UpdateSteps& s = job.steps;
  const StepContext& io = job.io;
  if (step == "STEP-1") {
    // The port the preparation returns is stored in current before the operation runs. So after a
    // failed write, the next attempt or step still starts from the port that was found.
    current = s.trigger_bootloader(io, current, log);
    s.bossac(io, current, job.fw.passthr, "STEP-1", log);
  } else if (step == "STEP-2") {
    current = s.resolve_port(io, current, passthru_targets(), log, "passthrough");
    s.esp32_flash(io, current, job.fw.espflash, "STEP-2", log);
  } else if (step == "STEP-3") {
    current = s.trigger_bootloader(io, current, log);
    s.bossac(io, current, job.fw.bossac, "STEP-3", log);
  } else if (step == "STEP-4") {
    current = s.resolve_port(io, current, APP_TARGETS, log, "device");
    s.flash_nrf(io, current, job.fw.nrffirm, job.fw.nrfsoft, log);
  } else {
    // Any name not matched above lands here, and current is neither read nor changed.
    s.flash_serial(io, job.device_sn, job.device_name, log);  // it finds its port itself
  }
}

// skipmode 1 skips STEP-1 and STEP-2, and 2 also skips STEP-4. Zero or a negative value skips
// nothing. STEP-3 and STEP-5 are never skipped.
bool skipped(std::string_view step, int skipmode) {
  if (step == "STEP-1" || step == "STEP-2") return skipmode > 0;
  if (step == "STEP-4") return skipmode == 2;
  return false;
}

std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs the step's attempts; the error of the last one, or nothing when one succeeded. A stop
// request ends it after a failed attempt instead of a retry (`stopped` is then set).
std::optional<std::string> run_attempts(const StepRecord& step, const Job& job,
                                        std::string& current, const LogFn& wlog,
                                        std::atomic<bool>& step_error, const SequenceTiming& timing,
                                        const std::atomic<bool>* stop, bool& stopped) {
  const std::string name(step.name);
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> error;
    // Cleared for each attempt, so an "[ERROR]" line from an earlier failed attempt cannot fail a
    // later attempt that returns cleanly.
    step_error.store(false);
    try {
      attempt_step(step.name, job, current, wlog);
      // A step that returns normally but logged an "[ERROR]" line through wlog still counts as a
      // failed attempt.
      if (step_error.load()) error = name + " reported an error (see log above)";
    } catch (...) {
      error = error_text(std::current_exception());
    }
    // The attempt limit is checked before the stop flag. A stop seen after the last failed attempt
    // is therefore reported as a plain failure, with stopped left false.
    if (!error || attempt >= step.retries) return error;
    if (stop && stop->load()) {
      wlog("[WARN] " + name + " not retried (" + *error + "): the update was asked to stop");
      stopped = true;
      return error;
    }
    // With retries 3 the messages read "retry 1/2" and then "retry 2/2".
    wlog("[INFO] " + name + " transient failure (" + *error + ") — retry " +
         std::to_string(attempt) + "/" + std::to_string(step.retries - 1));
    sleep_with_dots(RETRY_PAUSE, wlog, timing.sleep);
  }
}

}  // namespace

bool run_update_sequence(const std::string& port, const std::string& device_sn,
                         const std::string& device_name, const FirmwareSet& fw, int skipmode,
                         const LogFn& log, const EmitFn& emit, UpdateSteps& steps,
                         const StepContext& io, const SequenceTiming& timing,
                         const std::atomic<bool>* stop) {
  // Reader threads of a killed tool may still log after the run: the wrapper owns its state.
  auto step_error = std::make_shared<std::atomic<bool>>(false);
  // Shared by the loop, which starts each step, and by wlog, which reads every line. The mutex
  // guards both fields.
  struct Progress {
    std::mutex m;  // a tool's two output readers log at the same time
    StepProgress reader;
    std::string step;
  };
  auto progress = std::make_shared<Progress>();
  // Captures the shared_ptrs by value, so a copy of wlog still held by a reader thread keeps the
  // flag and progress alive after this function returns.
  const LogFn wlog = [step_error, progress, log, emit](const std::string& line) {
    // rfind from position 0 matches only at the start of the line. The sequence's own "failed"
    // line also sets the flag; this is harmless because each attempt clears it first.
    if (line.rfind("[ERROR]", 0) == 0) step_error->store(true);
    log(line);
    std::optional<int> pct;
    std::string step;
    {
      std::lock_guard lk(progress->m);
      pct = progress->reader.read(line);
      step = progress->step;
    }
    // emit is called outside the lock with the step name copied under it, so the other reader
    // thread is not held up while emit runs.
    if (pct) emit(Event::StepProgress, {Json{{"name", step}, {"percent", *pct}}});
  };

  std::string current = port;
  bool failed = false;
  // The step before which, or during which, the update stopped on request.
  std::optional<std::string> stopped_before;
  std::optional<std::string> stopped_during;
  const Job job{device_sn, device_name, fw, steps, io};
  for (const StepRecord& record : STEP_TABLE) {
    const std::string name(record.name);
    // Checked only between steps. Within a step, a stop is acted on by run_attempts, between
    // attempts.
    if (stop && stop->load()) {
      stopped_before = name;
      break;
    }
    {
      std::lock_guard lk(progress->m);
      // Restarted before the start events so that progress of the previous step does not carry
      // over.
      progress->reader.start(name);
      progress->step = name;
    }
    wlog("[INFO] Running: " + name);
    emit(Event::StepStarted, {Json{{"name", name}}});
    std::optional<std::string> error;
    try {
      trigger_when(name);
    } catch (...) {
      error = error_text(std::current_exception());  // a broken injection fails its step
    }
    // A step is skipped only after its hook ran cleanly. A hook failure fails even a step that
    // would have been skipped.
    if (!error && skipped(name, skipmode)) {
      wlog("[INFO] Skip: " + name);
      emit(Event::StepSkipped, {Json{{"name", name}}});
      continue;
    }
    bool stopped = false;
    if (!error)
      error = run_attempts(record, job, current, wlog, *step_error, timing, stop, stopped);
    if (stopped) {
      stopped_during = name;
      break;
    }
    if (error) {
      wlog("[ERROR] " + name + " failed: " + *error);
      emit(Event::StepFailed, {Json{{"name", name}, {"error", *error}}});
      failed = true;
      break;
    }
    wlog("[OK] " + name + " done.");
    emit(Event::StepDone, {Json{{"name", name}}});
    wlog("[INFO] Waiting before next step...");
    // There is no stop check during this pause. A stop set now ends the run at the next step's
    // check; after STEP-5 the run reports success.
    sleep_with_dots(record.delay, wlog, timing.sleep);
  }

  // Stopped and failed both return true; only the closing log line tells them apart.
  if (stopped_before || stopped_during) {
    wlog(stopped_before ? "⏹️ Update stopped before " + *stopped_before + "."
                        : "⏹️ Update stopped during " + *stopped_during + ".");
    return true;
  }
  if (failed) {
    wlog("❌ Update failed. Please check the logs and try again.");
    wlog("[ERROR UPDATE FAILED]");
    return true;
  }
  wlog("✅ Update sequence completed! ✅");
  return false;
}

UpdateSequence::UpdateSequence(std::shared_ptr<UpdateSteps> steps, const StepContext& io,
                               SequenceTiming timing, const std::atomic<bool>* stop)
    : steps_(std::move(steps)), io_(io), timing_(std::move(timing)), stop_(stop) {}

bool UpdateSequence::run(const std::string& port, const std::string& device_sn,
                         const std::string& device_name, const FirmwareSet& fw, int skipmode,
                         const LogFn& log, const EmitFn& emit) {
  return run_update_sequence(port, device_sn, device_name, fw, skipmode, log, emit, *steps_, io_,
                             timing_, stop_);
}

}  // namespace orvane
