// Request bodies as the services send them: compact JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "platform/secure_wipe.h"

namespace corvane {

// No spaces or line breaks; keys in sorted order (the object keeps them so).
// Text that is not valid UTF-8 is replaced rather than refused.
inline std::string CompactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A member's string value; empty when j is not an object or the member is
// missing or not a string (a bad reply counts as empty).
inline std::string JsonStringField(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) return {};
  const auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zeroes every string inside a parsed answer that may have held a secret,
// before the value is released.
inline void WipeJsonStrings(nlohmann::json& j) {
  if (j.is_string()) {
    platform::secure_wipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& item : j) WipeJsonStrings(item);
  }
}

}  // namespace corvane
