// The session's state bits with the text its log line shows, and the types
// of PSN's push notifications. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorin/log.h"

namespace quorin {

enum HolepunchState : std::uint32_t {
  HOLEPUNCH_STATE_INIT = 0x1,
  HOLEPUNCH_STATE_WS_OPEN = 0x2,
  HOLEPUNCH_STATE_CREATED = 0x4,
  HOLEPUNCH_STATE_STARTED = 0x8,
  HOLEPUNCH_STATE_CLIENT_JOINED = 0x10,
  HOLEPUNCH_STATE_DATA_SENT = 0x20,
  HOLEPUNCH_STATE_CONSOLE_JOINED = 0x40,
  HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED = 0x80,
  HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED = 0x100,
  HOLEPUNCH_STATE_CTRL_OFFER_SENT = 0x200,
  HOLEPUNCH_STATE_CTRL_CONSOLE_ACCEPTED = 0x400,
  HOLEPUNCH_STATE_CTRL_CLIENT_ACCEPTED = 0x800,
  HOLEPUNCH_STATE_CTRL_ESTABLISHED = 0x1000,
  HOLEPUNCH_STATE_DATA_OFFER_RECEIVED = 0x2000,
  HOLEPUNCH_STATE_DATA_OFFER_SENT = 0x4000,
  HOLEPUNCH_STATE_DATA_CONSOLE_ACCEPTED = 0x8000,
  HOLEPUNCH_STATE_DATA_CLIENT_ACCEPTED = 0x10000,
  HOLEPUNCH_STATE_DATA_ESTABLISHED = 0x20000,
  HOLEPUNCH_STATE_DELETED = 0x40000,
  // Not shown in the state line: the push channel's thread ended without
  // ever opening.
  HOLEPUNCH_STATE_WS_OPEN_FAILED = 0x80000,
};

// "[ ✅INIT ✅WS_OPEN ]": the set bits by name, in the order of the log line
// (DELETED comes third).
std::string holepunch_state_text(std::uint32_t state);

// While punching a hole the push channel acknowledges OFFERs that the
// console repeats: a control offer received and the control path not yet
// up, or a data offer received.
bool holepunch_acks_offers(std::uint32_t state);

enum NotificationType : int {
  NOTIFICATION_UNKNOWN = 0,
  NOTIFICATION_SESSION_CREATED = 1,
  NOTIFICATION_MEMBER_CREATED = 2,
  NOTIFICATION_MEMBER_DELETED = 4,
  NOTIFICATION_CUSTOMDATA1_UPDATED = 8,
  NOTIFICATION_SESSION_MESSAGE_CREATED = 16,
  NOTIFICATION_SESSION_DELETED = 32,
};

// The type of a notification's "dataType"; an unknown one is logged.
NotificationType parse_notification_type(std::string_view data_type, const QuorinLog* log);

}  // namespace quorin
