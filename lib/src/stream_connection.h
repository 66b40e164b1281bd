// The stream connection: the last phase of a session. Over a Takion
// connection to the console's port 9296 it runs the big/bang handshake,
// receives the stream info, starts the receivers, the feedback sender and
// congestion control, sends heartbeats and dispatches what the console sends.
//
// The session creates it in session_init and runs it from the session thread;
// stream_connection_stop, _request_idr and _set_controller_state may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorin/error.h"
#include "quorin/media_types.h"

namespace quorin {

struct QuorinSession;
struct QuorinStreamConnection;

// Allocates the connection for `session` (which must outlive it).
QuorinError stream_connection_create(QuorinStreamConnection** conn, QuorinSession* session, double reported_loss_max);
void stream_connection_destroy(QuorinStreamConnection* conn);

// Runs until the stream ends. `psn_data_socket` is -1 on the local network.
// Returns SUCCESS (ended normally), CANCELED after a stop, DISCONNECTED after
// the console disconnected (its reason: stream_connection_remote_reason), or
// another error.
QuorinError stream_connection_run(QuorinStreamConnection* conn, int psn_data_socket);
void stream_connection_stop(QuorinStreamConnection* conn);

// The console's disconnect reason of the last run ("" when none).
std::string stream_connection_remote_reason(QuorinStreamConnection* conn);

QuorinError stream_connection_request_idr(QuorinStreamConnection* conn);
QuorinError stream_connection_report_corrupt_frames(QuorinStreamConnection* conn, std::uint64_t start,
                                                    std::uint64_t end);

// Hands the state to the feedback sender while the stream runs; ignored otherwise.
void stream_connection_set_controller_state(QuorinStreamConnection* conn, const ControllerState& state);

// The socket the running stream sends from, or -1 while none runs.
int stream_connection_socket_fd(QuorinStreamConnection* conn);

// The stream's packet statistics (not reset) while it runs; UNINITIALIZED otherwise.
QuorinError stream_connection_packet_stats(QuorinStreamConnection* conn, std::uint64_t* received, std::uint64_t* lost);

}  // namespace quorin

namespace quorin {

// Sends one microphone audio packet (19-byte header plus `extra_header_bytes`,
// then the units, encrypted in place) while the stream runs; UNINITIALIZED otherwise.
QuorinError stream_connection_send_mic_audio(QuorinStreamConnection* conn, std::uint8_t* packet, std::size_t size,
                                             std::size_t extra_header_bytes);

// Tells the video receiver that an IDR request is outstanding (the session
// driver after sending one for a video FEC failure).
void stream_connection_set_video_waiting_for_idr(QuorinStreamConnection* conn, bool waiting);

// For the fuzz target: the connection with an offline Takion (no socket, no
// thread, takion_open_offline) whose receive path raises this connection's
// events, so that the console's datagrams fed to it reach the bang, stream
// info and running handling. `state` is 2 (waiting for the bang), 3 (waiting
// for the stream info) or 0 (running). Undo with stream_connection_close_offline.
struct QuorinTakion;
QuorinError stream_connection_open_offline(QuorinStreamConnection* conn, std::uint32_t tag_remote);
QuorinTakion* stream_connection_offline_takion(QuorinStreamConnection* conn);
void stream_connection_enter_offline(QuorinStreamConnection* conn, int state);
void stream_connection_close_offline(QuorinStreamConnection* conn);

}  // namespace quorin
