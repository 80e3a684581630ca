#pragma once
// The companion app (Orvane Control) holds the device's serial port while it runs: the page's
// Connect and the command line's identify stop the connection then, with this reason.
#include <string>

namespace orvane {

inline const std::string OC_ABORT_REASON =
    "⏹️ Connection stopped — quit Orvane Control, then click Connect again.";

}  // namespace orvane
