// The faults the service injects on request: set from the command line or a
// control line, read by the connection threads.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace service_sim {

// Every fault name, with its accepted values ("" when it takes none), for
// the usage text and for refusing a typing mistake.
struct FaultInfo {
  const char* name;
  const char* values;  // "|"-separated, or "" for a switch
  const char* what;
};
extern const FaultInfo kFaults[];
extern const std::size_t kFaultCount;

class Faults {
 public:
  // "NAME" or "NAME=VALUE"; false (and nothing set) for an unknown fault or value.
  bool Set(const std::string& setting);
  void Clear(const std::string& name);
  void ClearAll();
  bool Has(const std::string& name) const;
  // The value of a set fault with values.
  std::optional<std::string> Value(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> set_;
};

}  // namespace service_sim
