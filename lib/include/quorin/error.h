// Result codes of every libquorin operation.
#pragma once

namespace quorin {

enum QuorinError : int {
  QUORIN_ERR_SUCCESS = 0,
  QUORIN_ERR_UNKNOWN = 1,
  QUORIN_ERR_PARSE_ADDR = 2,
  QUORIN_ERR_THREAD = 3,
  QUORIN_ERR_MEMORY = 4,
  QUORIN_ERR_OVERFLOW = 5,  // kept for numbering; its text is "Unknown"
  QUORIN_ERR_NETWORK = 6,
  QUORIN_ERR_CONNECTION_REFUSED = 7,
  QUORIN_ERR_HOST_DOWN = 8,
  QUORIN_ERR_HOST_UNREACH = 9,
  QUORIN_ERR_DISCONNECTED = 10,
  QUORIN_ERR_INVALID_DATA = 11,
  QUORIN_ERR_BUF_TOO_SMALL = 12,
  QUORIN_ERR_MUTEX_LOCKED = 13,
  QUORIN_ERR_CANCELED = 14,
  QUORIN_ERR_TIMEOUT = 15,
  QUORIN_ERR_INVALID_RESPONSE = 16,
  QUORIN_ERR_INVALID_MAC = 17,
  QUORIN_ERR_UNINITIALIZED = 18,
  QUORIN_ERR_FEC_FAILED = 19,
  // Used only inside the session request, to tell the caller to retry with
  // the version the console asked for.
  QUORIN_ERR_VERSION_MISMATCH = 20,
  // A PSN web service answered outside 2xx; its text is "Unknown".
  QUORIN_ERR_HTTP_NONOK = 21,
};

// The text logged for a result code; never null. Thread-safe.
const char* quorin_error_string(int err);

}  // namespace quorin
