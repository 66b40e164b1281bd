/*
 * Turns the console's rumble, trigger-effect and pad-info payloads into session events passed to
 * the caller's emit callback. Each handler first checks the payload size; a payload that is too
 * short or of an unknown size is logged and produces no event. Only pad info keeps state. The
 * caller's StreamPadState holds the last values seen, so an event is emitted only when a value
 * changes. Motion reset is the exception: it is emitted every time its flag is set.
 */
#include "stream_pad.h"

#include <cstring>

#include "byte_order.h"

namespace quorin {

namespace {
using ULL = unsigned long long;
}

const char* stream_intensity_name(std::uint8_t intensity) {
  // Maps 0 to 3 to their names. Any other byte, such as a malformed pad-info value, gets "Invalid"
  // rather than null.
  switch (intensity) {
    case 0: return "Off";
    case 1: return "Strong";
    case 2: return "Medium";
    case 3: return "Weak";
    default: return "Invalid";
  }
}

void stream_handle_rumble(const QuorinLog* log, const std::uint8_t* buf, std::size_t size,
                          const StreamEventEmit& emit) {
  // Three bytes are needed: byte 0 goes to the unknown field, byte 1 to left and byte 2 to right.
  // Any further bytes are ignored.
  if (size < 3) {
    QUORIN_LOGE(log, "StreamConnection got rumble packet with size %#llx < 3", static_cast<ULL>(size));
    return;
  }
  SessionEvent event;
  event.type = SESSION_EVENT_RUMBLE;
  event.rumble.unknown = buf[0];
  event.rumble.left = buf[1];
  event.rumble.right = buf[2];
  emit(event);
}

void stream_handle_trigger_effects(const QuorinLog* log, const std::uint8_t* buf, std::size_t size,
                                   const StreamEventEmit& emit) {
  // 25 bytes cover everything read: the type bytes at 1 and 2, ten left-effect bytes from offset 5
  // and ten right-effect bytes from offset 15, ending at byte 25. Bytes 0, 3 and 4 are only
  // logged.
  if (size < 25) {
    QUORIN_LOGE(log, "StreamConnection got trigger effects packet with size %#llx < 25", static_cast<ULL>(size));
    return;
  }
  QUORIN_LOGV(log, "Trigger effects packet: %zu bytes, header %02x %02x %02x %02x %02x", size, buf[0], buf[1], buf[2],
              buf[3], buf[4]);
  SessionEvent event;
  event.type = SESSION_EVENT_TRIGGER_EFFECTS;
  event.trigger_effects.type_left = buf[1];
  event.trigger_effects.type_right = buf[2];
  std::memcpy(event.trigger_effects.left, buf + 5, 10);
  std::memcpy(event.trigger_effects.right, buf + 15, 10);
  emit(event);
}

void stream_handle_pad_info(const QuorinLog* log, StreamPadState* last, const std::uint8_t* buf, std::size_t size,
                            const StreamEventEmit& emit) {
  QUORIN_LOGV(log, "Pad info packet: ");
  quorin_log_hexdump(log, QUORIN_LOG_VERBOSE, buf, size);
  std::size_t base;  // offset of the player index; the rest follows it
  // The 0x19-byte form (25 bytes) puts eight bytes before the player index, and the motion-reset
  // log reads two big-endian fields from them. The 0x11-byte form (17 bytes) starts at the player
  // index. Either way, the highest offset read, base + 13, lies inside the packet.
  if (size == 0x19) {
    base = 8;
  } else if (size == 0x11) {
    base = 0;
  } else {
    QUORIN_LOGE(log, "StreamConnection got pad info with size %#llx not equal to 0x19 or 0x11", static_cast<ULL>(size));
    return;
  }
  const std::uint8_t player_index = buf[base];
  const std::uint8_t r = buf[base + 1], g = buf[base + 2], b = buf[base + 3];
  const bool motion_reset = buf[base + 4] != 0;
  const std::uint8_t haptic = buf[base + 12];
  const std::uint8_t trigger = buf[base + 13];
  if (size == 0x19 && motion_reset)
    QUORIN_LOGV(log,
                "StreamConnection received motion reset request in response to feedback packet with seqnum %hux , %u "
                "seconds after stream began",
                load_be16(buf), static_cast<unsigned>(load_be16(buf + 4)));

  // One event object is reused. Type and fields are set before each emit, in this order: motion
  // reset, haptic, trigger, LED, player index.
  SessionEvent event;
  if (motion_reset) {
    QUORIN_LOGI(log, "Setting motion control origin to current position");
    event.type = SESSION_EVENT_MOTION_RESET;
    emit(event);
  }
  // With StreamPadState's defaults, a first packet with haptic intensity 1 emits nothing.
  // Intensity 2 emits an event and stores 2, so an identical next packet stays silent.
  if (haptic != last->haptic_intensity) {
    last->haptic_intensity = haptic;
    QUORIN_LOGI(log, "Set haptic intensity to: %s", stream_intensity_name(haptic));
    event.type = SESSION_EVENT_HAPTIC_INTENSITY;
    event.intensity = haptic;
    emit(event);
  }
  if (trigger != last->trigger_intensity) {
    last->trigger_intensity = trigger;
    QUORIN_LOGI(log, "Set adaptive trigger intensity to: %s", stream_intensity_name(trigger));
    event.type = SESSION_EVENT_TRIGGER_INTENSITY;
    event.intensity = trigger;
    emit(event);
  }
  // A change in any one colour channel stores and emits all three channels together.
  if (r != last->led_r || g != last->led_g || b != last->led_b) {
    last->led_r = r, last->led_g = g, last->led_b = b;
    QUORIN_LOGV(log, "Set LED state to - red: %x, green: %x, blue: %x", r, g, b);
    event.type = SESSION_EVENT_LED_COLOUR;
    event.led_colour.r = r, event.led_colour.g = g, event.led_colour.b = b;
    emit(event);
  }
  if (player_index != last->player_index) {
    last->player_index = player_index;
    QUORIN_LOGV(log, "Set player index to - %d", player_index);
    event.type = SESSION_EVENT_PLAYER_INDEX;
    event.player_index = player_index;
    emit(event);
  }
}

}  // namespace quorin
