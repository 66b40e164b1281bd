// Stand-ins for the stream connection and the network test until the Takion
// transport exists: the network test fails (the session then takes its
// fallback values) and the stream connection cannot run.
#include <atomic>
#include <memory>

#include "senkusha.h"
#include "stream_connection.h"

namespace quorin {

struct QuorinStreamConnection {
  std::atomic<bool> stopped{false};
};

struct QuorinSenkusha {};

QuorinError stream_connection_create(QuorinStreamConnection** conn, QuorinSession*, double) {
  *conn = std::make_unique<QuorinStreamConnection>().release();
  return QUORIN_ERR_SUCCESS;
}

void stream_connection_destroy(QuorinStreamConnection* conn) {
  std::unique_ptr<QuorinStreamConnection> owned(conn);
}

QuorinError stream_connection_run(QuorinStreamConnection*, int) {
  return QUORIN_ERR_UNINITIALIZED;
}

void stream_connection_stop(QuorinStreamConnection* conn) {
  conn->stopped = true;
}

std::string stream_connection_remote_reason(QuorinStreamConnection*) {
  return {};
}

QuorinError stream_connection_request_idr(QuorinStreamConnection*) {
  return QUORIN_ERR_UNINITIALIZED;
}

QuorinError stream_connection_report_corrupt_frames(QuorinStreamConnection*, std::uint64_t, std::uint64_t) {
  return QUORIN_ERR_UNINITIALIZED;
}

void stream_connection_set_controller_state(QuorinStreamConnection*, const ControllerState&) {}

QuorinError senkusha_init(QuorinSenkusha** senkusha, QuorinSession*) {
  *senkusha = std::make_unique<QuorinSenkusha>().release();
  return QUORIN_ERR_SUCCESS;
}

void senkusha_fini(QuorinSenkusha* senkusha) {
  std::unique_ptr<QuorinSenkusha> owned(senkusha);
}

QuorinError senkusha_run(QuorinSenkusha*, std::uint32_t*, std::uint32_t*, std::uint64_t*, int) {
  return QUORIN_ERR_UNINITIALIZED;
}

}  // namespace quorin
