// Session messages: the texts that carry OFFER, ACCEPT, RESULT and TERMINATE
// between us and the console through PSN's session manager, and the
// console's customData1. Pure functions; thread-safe.
//
// A message travels at two levels: its own JSON text, written with every
// quote escaped because it sits inside the "payload" string of the request
// body, and that body itself. On receipt the payload arrives as plain text in
// a push notification.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorin/error.h"
#include "quorin/log.h"
#include "remote/candidate.h"

struct json_object;

namespace quorin {

struct SessionMessage {
  int action = 0;  // HolepunchAction bits; 0 for an action we do not know
  std::uint16_t request_id = 0;
  std::uint16_t error = 0;
  std::optional<ConnectionRequest> conn_request;  // none for an empty object
};

// The request body that sends message_text (already escaped, as
// holepunch_message_text writes it) to the console.
std::string session_message_body(std::string_view message_text, std::int64_t account_id,
                                 const std::array<std::uint8_t, 32>& console_id, bool ps5);

// Inserts "{}" after a "localPeerAddr": that has no object after it: the
// console may leave that value empty.
std::string fix_local_peer_addr(std::string_view text);

// Parses the message text (after "body=") of a received payload.
QuorinError session_message_parse(std::string_view text, SessionMessage& out, const QuorinLog* log);
// The same from a whole notification: "/body/data/sessionMessage/payload".
QuorinError session_message_from_notification(json_object* notification, SessionMessage& out, const QuorinLog* log);

inline constexpr std::size_t kCustomData1Chars = 32;
inline constexpr std::size_t kCustomData1DecodeMax = 24;
inline constexpr std::size_t kCustomData1ExtraMax = 20;

// customData1 is Base64 of Base64 of the console key: 16 bytes, of which up
// to 4 extra are ignored with a log line.
QuorinError decode_customdata1(std::string_view text, std::array<std::uint8_t, 16>& key, const QuorinLog* log);

}  // namespace quorin
