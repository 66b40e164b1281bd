// Request bodies as the services send them: compact JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace corvane {

// No spaces or line breaks; keys in sorted order (the object keeps them so).
// Text that is not valid UTF-8 is replaced rather than refused.
inline std::string CompactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane
