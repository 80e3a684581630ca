#pragma once
// What the page commands and the update launch need of the identification session.
#include <string>

namespace orvane {

class IdentificationControl {
 public:
  virtual ~IdentificationControl() = default;
  virtual void connect(const std::string& port_path) = 0;
  virtual void stop() = 0;
  virtual void abort_connect(const std::string& reason = "") = 0;
  virtual void clear_identity() = 0;
  virtual std::string device_id() const = 0;
  virtual std::string device_name() const = 0;
};

}  // namespace orvane
