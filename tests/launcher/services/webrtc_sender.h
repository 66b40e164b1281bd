// A WebRTC sending peer for the cloud media tests, built on webrtcbin the
// way a console agent might be: the simulated console's H.264 picture, an
// Opus tone, and the data channels "relay" and "input". It drops chosen
// video packets once and sends them again when a negative acknowledgement
// names them, reading the RTCP feedback it gets by its own parsing.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace services_test {

class WebRtcSender {
 public:
  // Every `drop_every`-th video packet is held back once (0: none); the
  // picture is H.265 when `hevc`.
  explicit WebRtcSender(int drop_every = 0, bool hevc = false);
  ~WebRtcSender();

  bool ok() const { return ok_; }
  // The offer, with the sender's candidates; empty on failure.
  std::string Offer();
  bool Answer(const std::string& sdp);
  // Starts feeding pictures (30 per second, a key frame each second).
  void StartVideo();

  // A message on a data channel ("relay" or "input").
  bool SendOn(const std::string& label, const std::vector<std::uint8_t>& bytes);
  std::vector<std::vector<std::uint8_t>> Received(const std::string& label);

  int nacked() const { return nacked_; }
  int resent() const { return resent_; }
  int dropped() const { return dropped_; }
  int pictures_lost() const { return plis_; }
  std::uint32_t video_ssrc() const { return video_ssrc_; }

 private:
  static GstPadProbeReturn OnVideoPacket(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn OnRtcp(GstPad*, GstPadProbeInfo* info, gpointer self);
  static void OnElement(GstBin*, GstBin*, GstElement* element, gpointer self);
  static void OnSessionPad(GstElement*, GstPad* pad, gpointer self);
  static void OnChannelData(GstWebRTCDataChannel* channel, GBytes* data, gpointer self);
  bool HoldBack(GstBuffer* buffer);  // true: dropped, kept to send again
  void ReadFeedback(const std::uint8_t* p, std::size_t n);

  bool ok_ = false;
  int drop_every_ = 0;
  bool hevc_ = false;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* video_src_ = nullptr;
  GstPad* pay_src_ = nullptr;
  GstWebRTCDataChannel* relay_ = nullptr;
  GstWebRTCDataChannel* input_ = nullptr;
  std::jthread feeder_;

  std::mutex mutex_;
  std::map<std::uint16_t, GstBuffer*> held_;  // dropped once, by sequence number
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> received_;
  std::atomic<int> nacked_{0};
  std::atomic<int> resent_{0};
  std::atomic<int> dropped_{0};
  std::atomic<int> plis_{0};
  std::atomic<std::uint32_t> video_ssrc_{0};
  std::atomic<int> video_packets_{0};
};

}  // namespace services_test
