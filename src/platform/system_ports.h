#pragma once
// The system's own listing of its serial ports, with the USB ids of each (the serial layer's
// list_real_serial_ports uses it when no emulated bus is set).
#include <vector>

#include "platform/serial_port.h"

namespace orvane {

// In the system's order. May be called from any thread.
std::vector<PortInfo> list_system_ports();

}  // namespace orvane
