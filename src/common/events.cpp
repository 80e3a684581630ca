/*
 * Maps each core event to its name on the wire and tells which events the page's dispatcher
 * handles, the latter by the event's place in the enum.
 */
#include "common/events.h"

#include <array>
#include <utility>

namespace orvane {
namespace {

// A table searched in order; an enumerator that has no entry here gets the name "unknown" from
// event_name.
constexpr std::array<std::pair<Event, std::string_view>, 19> NAMES{{
    {Event::DeviceFound, "device-found"},
    {Event::DeviceLost, "device-lost"},
    {Event::DeviceInfo, "device-info"},
    {Event::DeviceInfoWifi, "device-info-wifi"},
    {Event::DeviceInfoBle, "device-info-ble"},
    {Event::DeviceReady, "device-ready"},
    {Event::DeviceReadyFactoryReset, "device-ready-factoryreset"},
    {Event::DeviceAlreadyUpToDate, "device-already-todate"},
    {Event::DeviceDowngrade, "device-downgrade"},
    {Event::FirmwareMode, "firmware-mode"},
    {Event::StepDone, "step-done"},
    {Event::UpdateDone, "update-done"},
    {Event::IdentificationEnded, "identification-ended"},
    {Event::StepStarted, "step-started"},
    {Event::StepSkipped, "step-skipped"},
    {Event::StepProgress, "step-progress"},
    {Event::StepFailed, "step-failed"},
    {Event::UpdateRefused, "update-refused"},
    {Event::UpdateResult, "update-result"},
}};

}  // namespace

std::string_view event_name(Event e) {
  for (const auto& [event, name] : NAMES)
    if (event == e) return name;
  return "unknown";
}

bool is_page_event(Event e) {
  // Relies on declaration order: the page's events come first and end with UpdateDone, so StepDone
  // passes while IdentificationEnded, declared after it, does not.
  return e <= Event::UpdateDone;
}

}  // namespace orvane
