// The session request: the first exchange of a session, which asks the
// console for a session and returns the nonce that keys the session cipher.
// The formatting and the reply rules are pure steps; session_request() runs
// them over TCP (or over the PSN connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorin/error.h"
#include "quorin/log.h"
#include "session_internal.h"

namespace quorin {

inline constexpr std::size_t kSessionRequestBufSize = 512;

// The request text; "Invalid data" when the target has no version text,
// "Buffer too small" when it does not fit 512 bytes.
QuorinError session_request_format(std::int32_t target, const std::string& host_text, std::uint16_t port,
                                   const std::uint8_t regist_key[16], std::string* out);

// What a reply means for the session.
struct SessionReply {
  QuorinError err = QUORIN_ERR_UNKNOWN;  // SUCCESS, VERSION_MISMATCH or a failure
  std::uint8_t nonce[16] = {};
  QuorinQuitReason quit_reason = QUORIN_QUIT_REASON_NONE;  // set with a failure that names one
  std::int32_t suggested_target = 0;                       // with VERSION_MISMATCH
  std::uint32_t application_reason = 0;                    // RP-Application-Reason, when the console gave one
};

// Applies the reply rules to a received header (the bytes up to its blank line).
SessionReply session_reply_parse(const QuorinLog* log, bool ps5, std::int32_t target, bool version_hint,
                                 const char* header, std::size_t size);

// One request from the session thread (which holds session->state_mutex
// through `lock`; it is released around network waits). Sets quit_reason on
// failure, the nonce and the answering address on success.
QuorinError session_request(QuorinSession* session, std::unique_lock<std::mutex>& lock, bool version_hint,
                            std::int32_t* suggested_target);

}  // namespace quorin
