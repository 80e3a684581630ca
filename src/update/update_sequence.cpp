#include "update/update_sequence.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "update/engine_hooks.h"
#include "update/step_progress.h"

namespace orvane {

namespace {

using std::chrono::milliseconds;

struct StepRecord {
  std::string name;
  milliseconds delay;
  int retries;
  // Returns the port to use from the current one; empty: the step has no preparation.
  std::function<std::string(const std::string& port, const LogFn& log)> pre;
  std::function<void(const std::string& port, const LogFn& log)> run;
};

std::vector<StepRecord> step_table(const std::string& device_sn, const std::string& device_name,
                                   const FirmwareSet& fw, const UpdateSteps& s,
                                   const StepContext& io) {
  return {
      {"STEP-1", milliseconds{2000}, 3,
       [&s, &io](const std::string& port, const LogFn& log) {
         return s.trigger_bootloader(io, port, log);
       },
       [&s, &io, &fw](const std::string& port, const LogFn& log) {
         s.bossac(io, port, fw.passthr, "STEP-1", log);
       }},
      {"STEP-2", milliseconds{2000}, 1,
       [&s, &io](const std::string& port, const LogFn& log) {
         return s.resolve_port(io, port, passthru_targets(), log, "passthrough");
       },
       [&s, &io, &fw](const std::string& port, const LogFn& log) {
         s.esp32_flash(io, port, fw.espflash, "STEP-2", log);
       }},
      {"STEP-3", milliseconds{3000}, 3,
       [&s, &io](const std::string& port, const LogFn& log) {
         return s.trigger_bootloader(io, port, log);
       },
       [&s, &io, &fw](const std::string& port, const LogFn& log) {
         s.bossac(io, port, fw.bossac, "STEP-3", log);
       }},
      {"STEP-4", milliseconds{3000}, 1,
       [&s, &io](const std::string& port, const LogFn& log) {
         return s.resolve_port(io, port, APP_TARGETS, log, "device");
       },
       [&s, &io, &fw](const std::string& port, const LogFn& log) {
         s.flash_nrf(io, port, fw.nrffirm, fw.nrfsoft, log);
       }},
      {"STEP-5", milliseconds{2000}, 1, nullptr,
       [&s, &io, &device_sn, &device_name](const std::string&, const LogFn& log) {
         s.flash_serial(io, device_sn, device_name, log);
       }},
  };
}

bool skipped(const std::string& step, int skipmode) {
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
std::optional<std::string> run_attempts(const StepRecord& step, std::string& current,
                                        const LogFn& wlog, std::atomic<bool>& step_error,
                                        const SequenceTiming& timing, const std::atomic<bool>* stop,
                                        bool& stopped) {
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> error;
    step_error.store(false);
    try {
      if (step.pre) current = step.pre(current, wlog);
      step.run(current, wlog);
      if (step_error.load()) error = step.name + " reported an error (see log above)";
    } catch (...) {
      error = error_text(std::current_exception());
    }
    if (!error || attempt >= step.retries) return error;
    if (stop && stop->load()) {
      wlog("[WARN] " + step.name + " not retried (" + *error + "): the update was asked to stop");
      stopped = true;
      return error;
    }
    wlog("[INFO] " + step.name + " transient failure (" + *error + ") — retry " +
         std::to_string(attempt) + "/" + std::to_string(step.retries - 1));
    sleep_with_dots(RETRY_PAUSE, wlog, timing.sleep);
  }
}

}  // namespace

bool run_update_sequence(const std::string& port, const std::string& device_sn,
                         const std::string& device_name, const FirmwareSet& fw, int skipmode,
                         const LogFn& log, const EmitFn& emit, const UpdateSteps& steps,
                         const StepContext& io, const SequenceTiming& timing,
                         const std::atomic<bool>* stop) {
  // Reader threads of a killed tool may still log after the run: the wrapper owns its state.
  auto step_error = std::make_shared<std::atomic<bool>>(false);
  struct Progress {
    std::mutex m;  // a tool's two output readers log at the same time
    StepProgress reader;
  };
  auto progress = std::make_shared<Progress>();
  const auto emit_progress = [emit](const std::optional<StepPercent>& p) {
    if (p) emit(Event::StepProgress, {Json{{"name", p->step}, {"percent", p->percent}}});
  };
  const LogFn wlog = [step_error, progress, log, emit_progress](const std::string& line) {
    if (line.rfind("[ERROR]", 0) == 0) step_error->store(true);
    log(line);
    std::optional<StepPercent> p;
    {
      std::lock_guard lk(progress->m);
      p = progress->reader.read(line);
    }
    emit_progress(p);
  };
  // The steps whose flashers count their progress themselves report it here.
  const auto report = [progress, emit_progress](int percent) {
    std::optional<StepPercent> p;
    {
      std::lock_guard lk(progress->m);
      p = progress->reader.report(percent);
    }
    emit_progress(p);
  };
  const StepContext step_io{io.serial, io.processes, report};

  std::string current = port;
  bool failed = false;
  // The step before which, or during which, the update stopped on request.
  std::optional<std::string> stopped_before;
  std::optional<std::string> stopped_during;
  for (const auto& step : step_table(device_sn, device_name, fw, steps, step_io)) {
    if (stop && stop->load()) {
      stopped_before = step.name;
      break;
    }
    wlog("[INFO] Running: " + step.name);
    emit(Event::StepStarted, {Json{{"name", step.name}}});
    std::optional<std::string> error;
    try {
      trigger_when(step.name);
    } catch (...) {
      error = error_text(std::current_exception());  // a broken injection fails its step
    }
    if (!error && skipped(step.name, skipmode)) {
      wlog("[INFO] Skip: " + step.name);
      emit(Event::StepSkipped, {Json{{"name", step.name}}});
      continue;
    }
    bool stopped = false;
    if (!error) error = run_attempts(step, current, wlog, *step_error, timing, stop, stopped);
    if (stopped) {
      stopped_during = step.name;
      break;
    }
    if (error) {
      wlog("[ERROR] " + step.name + " failed: " + *error);
      emit(Event::StepFailed, {Json{{"name", step.name}, {"error", *error}}});
      failed = true;
      break;
    }
    wlog("[OK] " + step.name + " done.");
    emit(Event::StepDone, {Json{{"name", step.name}}});
    wlog("[INFO] Waiting before next step...");
    sleep_with_dots(step.delay, wlog, timing.sleep);
  }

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

}  // namespace orvane
