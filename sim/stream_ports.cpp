/*
 * Brings up the console's stream side from one set of fault, media and Senkusha settings. start
 * builds the stream console first and then the Senkusha console only while its config is not
 * switched off, both on the same bind address. set_fault offers an assignment to each parser in
 * turn, and the first that accepts it ends the search. stop tears both down, and the destructor
 * calls it.
 */
#include "stream_ports.h"

namespace sim {

bool StreamPorts::start(std::uint32_t bind_addr_be, bool ps5, std::string* error, std::uint16_t stream_port,
                        std::uint16_t senkusha_port) {
  StreamConfig config;
  config.ps5 = ps5;
  // Read at each big, so that a source set after start still counts.
  config.session_cipher = [this](quorin::RpCipher* out) { return session_cipher_ && session_cipher_(out); };
  stream_ =
      std::make_unique<StreamConsole>(std::move(config), stream_faults_, takion_faults_, media_settings_, events_);
  // On failure the stream console stays held until stop, which the destructor also runs.
  if (!stream_->start(platform::SockAddr::ipv4(bind_addr_be, stream_port), error)) return false;
  if (!senkusha_config_.off.load()) {
    senkusha_ = std::make_unique<SenkushaConsole>(senkusha_config_, takion_faults_, events_);
    // A Senkusha failure returns false but leaves the stream console running.
    if (!senkusha_->start(platform::SockAddr::ipv4(bind_addr_be, senkusha_port), error)) return false;
  }
  return true;
}

void StreamPorts::stop() {
  // Both consoles are stopped before either is destroyed, Senkusha first.
  if (senkusha_) senkusha_->stop();
  if (stream_) stream_->stop();
  senkusha_.reset();
  stream_.reset();
}

bool StreamPorts::set_fault(std::string_view assignment) {
  return set_takion_fault(takion_faults_, assignment) || set_stream_fault(stream_faults_, assignment) ||
         set_media_option(media_settings_, assignment) || set_senkusha_option(senkusha_config_, assignment);
}

bool StreamPorts::control(const std::string& line) {
  return stream_ && stream_->control(line);
}

const char* StreamPorts::usage() {
  // The text is built once on the first call, so the returned pointer stays valid for the rest of
  // the program.
  static const std::string text =
      std::string(takion_faults_usage()) + stream_faults_usage() + media_options_usage() + senkusha_options_usage() +
      "  control: stream disconnect [REASON], stream rumble HEX, stream pad17 HEX, stream pad25 HEX,\n"
      "           stream trigger HEX, stream video N, stream haptics N [HEX]\n";
  return text.c_str();
}

}  // namespace sim
