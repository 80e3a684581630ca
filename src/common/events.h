#pragma once
// What the core tells its front-ends. Each event carries JSON arguments; `event_name` is its
// name on the wire (the page's dispatcher, the command line's --json output).
#include <cstdint>
#include <string_view>

namespace orvane {

enum class Event : std::uint8_t {
  // The page's own events.
  DeviceFound,              // port, mode ("normal", "boot", "passthrough", "stuck")
  DeviceLost,               //
  DeviceInfo,               // {id, name, version}
  DeviceInfoWifi,           // version
  DeviceInfoBle,            // version, or "?"
  DeviceReady,              //
  DeviceReadyFactoryReset,  //
  DeviceAlreadyUpToDate,    //
  DeviceDowngrade,          //
  FirmwareMode,             // label[, version]
  StepDone,                 // {name}
  UpdateDone,               //
  // Events the page learns otherwise (from its own controls or the log); other front-ends
  // follow an update by them.
  IdentificationEnded,  // no session runs or starts: connecting is up to the user again
  StepStarted,          // {name}
  StepSkipped,          // {name}
  StepProgress,         // {name, percent}
  StepFailed,           // {name, error}
  UpdateRefused,        // {reason}
  UpdateResult,         // {failed}
};

std::string_view event_name(Event e);
// Whether the page's dispatcher knows the event.
bool is_page_event(Event e);

}  // namespace orvane
