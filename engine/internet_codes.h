// The words failure codes of internet play are made of, shared by the
// internet driver, the link through PSN and the self-test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorin/error.h"

namespace ostrel {

// The last part of an "internet:<step>:<class>" code, by the library's error.
const char* InternetErrorClass(quorin::QuorinError error);

// The code a link through PSN reports for the session's end code: internet
// codes and "psn-timeout" pass unchanged; otherwise "refused" when the
// registration failed at the console's refusal (stage 5), else
// "psn-connection".
std::string PsnLinkCode(std::string_view session_code, std::int32_t regist_stage);

}  // namespace ostrel
