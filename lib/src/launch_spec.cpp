/*
 * Builds the launch specification JSON in the caller's buffer with a single snprintf. The
 * handshake key is Base64-encoded first. For a PS5 target, codec, dynamic range and an
 * adaptive-stream member are spliced in. Every other member is a fixed literal.
 */
#include "launch_spec.h"

#include <cstdio>

#include "quorin/base64.h"

namespace quorin {

std::size_t launch_spec_format(char* out, std::size_t out_size, const LaunchSpecParams& p) {
  // Standard Base64 of the 16-byte key is 24 characters plus the NUL, so 32 bytes are enough. If
  // encoding fails, the whole call returns 0.
  char key_b64[32];
  if (base64_encode(p.handshake_key, sizeof(p.handshake_key), key_b64, sizeof(key_b64)) != QUORIN_ERR_SUCCESS) return 0;
  // Codec 0 gives "avc" and every other value gives "hevc". Only codec 2 also switches the range
  // to "HDR".
  const char* codec = p.codec == 0 ? "avc" : "hevc";
  const char* range = p.codec == 2 ? "HDR" : "SDR";
  // This stays empty for a non-PS5 target, so the matching %s inserts nothing. The longest fill
  // ("hevc", "HDR") is 41 characters, well under 64.
  char ps5_codec[64] = "";
  if (p.ps5)
    std::snprintf(ps5_codec, sizeof(ps5_codec), "\"videoCodec\":\"%s\",\"dynamicRange\":\"%s\",", codec, range);
  // The first %s string argument closes requestGameSpecification and the second goes before
  // handshakeKey. The RTT is cut from microseconds to whole milliseconds, so 25 400 µs is sent as
  // 25.
  const int n = std::snprintf(
      out, out_size,
      "{"
      "\"sessionId\":\"sessionId4321\","
      "\"streamResolutions\":[{\"resolution\":{\"width\":%u,\"height\":%u},\"maxFps\":%u,\"score\":10}],"
      "\"network\":{\"bwKbpsSent\":%u,\"bwLoss\":0.001000,\"mtu\":%u,\"rtt\":%llu,\"ports\":[53,2053]},"
      "\"slotId\":1,"
      "\"appSpecification\":{\"minFps\":30,\"minBandwidth\":%u,\"extTitleId\":\"ps3\",\"version\":1,"
      "\"timeLimit\":1,\"startTimeout\":100,\"afkTimeout\":100,\"afkTimeoutDisconnect\":100},"
      "\"konan\":{\"ps3AccessToken\":\"accessToken\",\"ps3RefreshToken\":\"refreshToken\"},"
      "\"requestGameSpecification\":{\"model\":\"bravia_tv\",\"platform\":\"android\",\"audioChannels\":\"5.1\","
      "\"language\":\"sp\",\"acceptButton\":\"X\",\"connectedControllers\":[\"xinput\",\"ds3\",\"ds4\"],"
      "\"yuvCoefficient\":\"bt601\",\"videoEncoderProfile\":\"hw4.1\",\"audioEncoderProfile\":\"audio1\"%s},"
      "\"userProfile\":{\"onlineId\":\"psnId\",\"npId\":\"npId\",\"region\":\"US\",\"languagesUsed\":[\"en\",\"jp\"]},"
      "%s"
      "\"handshakeKey\":\"%s\"}",
      p.width, p.height, p.max_fps, p.bitrate_kbps, p.mtu, static_cast<unsigned long long>(p.rtt_us / 1000),
      p.min_bandwidth_kbps, p.ps5 ? ",\"adaptiveStreamMode\": \"resize\"" : "", ps5_codec, key_b64);
  // A negative n is a format error, and n >= out_size means the text was truncated. Output is also
  // refused at kLaunchSpecMax (1024) even when the caller's buffer is larger.
  if (n < 0 || static_cast<std::size_t>(n) >= out_size || static_cast<std::size_t>(n) >= kLaunchSpecMax) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace quorin
