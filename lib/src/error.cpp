/*
 * Maps each QuorinError code to a fixed English message for logging. Any value not listed, such as
 * QUORIN_ERR_UNKNOWN or QUORIN_ERR_OVERFLOW, falls to "Unknown". The returned strings are literals
 * that the caller must not free.
 */
#include "quorin/error.h"

namespace quorin {

// Takes a plain int so that raw values from any source can be passed; anything outside the listed
// codes gives "Unknown".
const char* quorin_error_string(int err) {
  switch (err) {
    case QUORIN_ERR_SUCCESS: return "Success";
    case QUORIN_ERR_PARSE_ADDR: return "Failed to parse host address";
    case QUORIN_ERR_THREAD: return "Thread error";
    case QUORIN_ERR_MEMORY: return "Memory error";
    case QUORIN_ERR_NETWORK: return "Network error";
    case QUORIN_ERR_CONNECTION_REFUSED: return "Connection Refused";
    case QUORIN_ERR_HOST_DOWN: return "Host is down";
    case QUORIN_ERR_HOST_UNREACH: return "No route to host";
    case QUORIN_ERR_DISCONNECTED: return "Disconnected";
    case QUORIN_ERR_INVALID_DATA: return "Invalid data";
    case QUORIN_ERR_BUF_TOO_SMALL: return "Buffer too small";
    case QUORIN_ERR_MUTEX_LOCKED: return "Mutex is locked";
    case QUORIN_ERR_CANCELED: return "Canceled";
    case QUORIN_ERR_TIMEOUT: return "Timeout";
    case QUORIN_ERR_INVALID_RESPONSE: return "Invalid Response";
    case QUORIN_ERR_INVALID_MAC: return "Invalid MAC";
    case QUORIN_ERR_UNINITIALIZED: return "Uninitialized";
    case QUORIN_ERR_FEC_FAILED: return "FEC failed";
    default: return "Unknown";
  }
}

}  // namespace quorin
