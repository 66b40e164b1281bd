// The engine's own messages, written and read in one place for the engine,
// the launcher, ostrel-ctl, the tests and the benches: Hello (1), HelloReply
// (101), LogLine (102), MakeDeviceId (31), DeviceIdReply (131), PipeProbe (50)
// and PipeProbeReply (160).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/messages.h"
#include "ostrel/wire.h"

namespace ostrel {

// Hello (1): the client's protocol version; 0 when absent.
inline MessageBuilder build_hello(std::uint32_t version = kProtocolVersion) {
  MessageBuilder m(msg_type(Msg::Hello), 16, MessageBuilder::Wipe::kNo);
  m.u32(version);
  return m;
}
// A field that cannot be read is zero.
inline std::uint32_t read_hello(std::span<const std::uint8_t> payload) {
  return PayloadReader(payload).u32();
}

// HelloReply (101).
struct HelloReply {
  std::uint32_t protocol = 0;
  std::string version;  // "ostrel-engine 1.3.2"
};

inline MessageBuilder build_hello_reply(const HelloReply& h) {
  MessageBuilder m(msg_type(Msg::HelloReply), 32 + h.version.size(), MessageBuilder::Wipe::kNo);
  m.u32(h.protocol).string(h.version);
  return m;
}
inline std::optional<HelloReply> read_hello_reply(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  HelloReply h;
  h.protocol = r.u32();
  h.version = r.string();
  if (!r.ok()) return std::nullopt;
  return h;
}

// LogLine (102). The text may come in two parts (the library's "[quorin] "
// and its line), written as one string without joining them first.
inline MessageBuilder build_log_line(LogLevel level, std::string_view prefix, std::string_view text) {
  MessageBuilder m(msg_type(Msg::LogLine), kFrameHeaderSize + 1 + 4 + prefix.size() + text.size(),
                   MessageBuilder::Wipe::kNo);
  m.u8(static_cast<std::uint8_t>(level));
  m.u32(static_cast<std::uint32_t>(prefix.size() + text.size()));
  m.bytes({reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()});
  m.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return m;
}

struct LogLine {
  LogLevel level = LogLevel::Other;  // other values are read as they stand
  std::string text;
};

inline std::optional<LogLine> read_log_line(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  LogLine l;
  l.level = static_cast<LogLevel>(r.u8());
  l.text = r.string();
  if (!r.ok()) return std::nullopt;
  return l;
}

// MakeDeviceId (31): the request number, 0 when absent.
inline MessageBuilder build_make_device_id(std::uint32_t request) {
  MessageBuilder m(msg_type(Msg::MakeDeviceId), 16, MessageBuilder::Wipe::kNo);
  m.u32(request);
  return m;
}
inline std::uint32_t read_make_device_id(std::span<const std::uint8_t> payload) {
  return PayloadReader(payload).u32();
}

// DeviceIdReply (131).
struct DeviceIdReply {
  std::uint32_t request = 0;  // as the client numbered its 31
  std::string device_id;      // kDeviceIdPrefix and 32 lowercase hex digits; empty without random bytes
};

inline MessageBuilder build_device_id_reply(const DeviceIdReply& d) {
  MessageBuilder m(msg_type(Msg::DeviceIdReply), 32 + d.device_id.size());
  m.u32(d.request).string(d.device_id);
  return m;
}
inline std::optional<DeviceIdReply> read_device_id_reply(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  DeviceIdReply d;
  d.request = r.u32();
  d.device_id = r.string();
  if (!r.ok()) return std::nullopt;
  return d;
}

// PipeProbe (50): each field 0 when absent; the size is capped at kProbeMaxSize.
struct PipeProbe {
  std::uint64_t token = 0;
  std::uint32_t size = 0;  // zero bytes wanted in the reply
};

inline MessageBuilder build_pipe_probe(const PipeProbe& p) {
  MessageBuilder m(msg_type(Msg::PipeProbe), 32, MessageBuilder::Wipe::kNo);
  m.u64(p.token).u32(p.size);
  return m;
}
inline PipeProbe read_pipe_probe(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  PipeProbe p;
  p.token = r.u64();
  p.size = std::min(r.u32(), kProbeMaxSize);
  return p;
}

// PipeProbeReply (160): the token, the engine's clock, then size zero bytes.
struct PipeProbeReply {
  std::uint64_t token = 0;
  std::uint64_t built_at = 0;  // the engine's monotonic clock when the reply was built
  std::size_t size = 0;        // zero bytes that follow
};

inline MessageBuilder build_pipe_probe_reply(const PipeProbeReply& p) {
  MessageBuilder m(msg_type(Msg::PipeProbeReply), kFrameHeaderSize + 16 + p.size, MessageBuilder::Wipe::kNo);
  m.u64(p.token).u64(p.built_at).zeros(p.size);
  return m;
}
inline std::optional<PipeProbeReply> read_pipe_probe_reply(std::span<const std::uint8_t> payload) {
  PayloadReader r(payload);
  PipeProbeReply p;
  p.token = r.u64();
  p.built_at = r.u64();
  if (!r.ok()) return std::nullopt;
  p.size = r.remaining();
  return p;
}

}  // namespace ostrel
