/*
 * Builds every part of a session and wires each one to the hub's emit and log functions and to the
 * shared StepContext. Parts that need the chosen firmware get a lambda that asks selection_ on
 * every call. The constructor then attaches the session log and sets the watcher's
 * physical-disconnect hook. The destructor stops the watcher and then waits for the launcher.
 */
#include "session/session.h"

#include "device/port_holder.h"
#include "firmware/firmware.h"
#include "platform/platform_info.h"
#include "server/services.h"
#include "session/paths.h"

namespace orvane {

namespace {

// The layer's default port listing stays in place unless the options supply one.
SerialLayer serial_layer(std::function<std::vector<PortInfo>()> list_ports) {
  SerialLayer layer;
  if (list_ports) layer.list = std::move(list_ports);
  return layer;
}

// An injected reporter wins; otherwise the server context is captured by value, so the report does
// not depend on the session.
CheckOnlineFn online_report(const std::optional<CheckOnlineFn>& given,
                            const ServerContext& server) {
  if (given) return *given;
  return [server](const std::string& sn, const std::string& name, const std::string& fw,
                  const std::optional<std::string>& pid,
                  bool lite) { check_online(server, sn, name, fw, pid, lite); };
}

// The core's console notes go where the front-end says, standard output by default.
ConsoleFn console_or_standard(const LogFn& console) {
  return console ? console : ConsoleFn(standard_output_console);
}

}  // namespace

// Members are initialised in declaration order, not in this list's order: selection_ uses
// fw_dir_override_, server_source_ uses server_, identifier_ uses parts_, and launcher_ and
// picker_ read update_, parts_, state_ and selection_, all of which are declared earlier. The
// firmware folder lambda resolves an empty option through firmwares_dir() on each call.
Session::Session(SessionOptions o)
    : switches_(o.switches),
      serial_(serial_layer(std::move(o.list_ports))),
      hub_(o.switches.app_version, o.tee),
      fw_dir_override_(firmware_dir_override_from_env()),
      selection_({[dir = o.firmwares] { return dir.empty() ? firmwares_dir() : dir; },
                  fw_dir_override_, host_info().os, o.console}),
      server_(make_server_context(o.console)),
      server_source_(server_),
      parts_(make_watcher(
          o.switches, io_, hub_.emit_fn(), hub_.log_fn(),
          [this] { return version_from_filename(selection_.current_firmware_path()); },
          o.watcher_poll, console_or_standard(o.console))),
      identifier_(
          hub_.emit_fn(), hub_.log_fn(), *parts_.watcher,
          [this] { return selection_.current_firmware_path(); }, serial_, HolderSystem{processes_},
          online_report(o.check_online, server_), o.identifier_timing,
          console_or_standard(o.console)),
      update_(o.make_update ? o.make_update(io_)
                            : make_run_sequence(o.switches, io_, console_or_standard(o.console))),
      launcher_(launch_deps(), o.launch_timing),
      picker_(picker_deps(o)) {
  // A shared log is used as given, even a null one; only when none is offered does the session
  // open its own under user_data.
  if (o.session_log) {
    hub_.share_session_log(*o.session_log, o.log_prefix);
  } else {
    hub_.init_session_log(o.user_data);
  }
  // A real unplug: the identity of one device must never be written into the next one.
  parts_.watcher->on_physical_disconnect.set([id = &identifier_] {
    id->clear_identity();
    id->stop();
  });
}

Session::~Session() {
  parts_.watcher->stop();
  // Waits up to an hour for a running update to end, after the watcher has been stopped, and
  // before any member is destroyed.
  launcher_.wait_idle(std::chrono::hours(1));
}

LaunchDeps Session::launch_deps() {
  LaunchDeps launch;
  launch.log = hub_.log_fn();
  launch.emit = hub_.emit_fn();
  launch.watcher = parts_.watcher.get();
  launch.identifier = &identifier_;
  launch.firmwares_ready = &state_.firmwares_ready;
  // The port-holder lookup goes through the session's StepContext, the same I/O the update steps
  // use.
  launch.port_holder = [io = io_](const std::string& port) { return find_port_holder(io, port); };
  launch.firmware_paths = [this] { return selection_.firmware_paths(); };
  launch.run_sequence = update_;
  return launch;
}

PickerDeps Session::picker_deps(const SessionOptions& o) {
  PickerDeps picker;
  picker.selection = &selection_;
  // An injected source wins; otherwise the picker gets this session's server source, a member that
  // lives as long as the session.
  picker.source = o.source ? o.source : &server_source_;
  picker.sim = o.switches.sim;
  // Reads the watcher's flag on each call, so the picker sees an update start or end as it
  // happens.
  picker.is_updating = [w = parts_.watcher.get()] { return w->is_updating.load(); };
  picker.log = hub_.log_fn();
  picker.emit = hub_.emit_fn();
  picker.console = o.console;
  picker.firmwares_ready = &state_.firmwares_ready;
  picker.choose_folder = o.choose_folder;
  picker.window_exists = o.window_exists;
  picker.spawn = o.picker_spawn;
  return picker;
}

bool Session::detect_companion() {
  // Uses the same process runner as the identifier's HolderSystem.
  return detect_orvane_control({}, HolderSystem{processes_});
}

}  // namespace orvane
