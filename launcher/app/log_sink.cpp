/*
 * Collects log text from any thread in pending_ under mu_; the writer thread swaps it out and
 * writes it to the file and console buffers. TeeBuffer turns stream output into Append calls, and
 * LogSession wires two of them into standard output and error for one run.
 */
#include "log_sink.h"

#include <chrono>
#include <fstream>
#include <iostream>

#include "platform/thread.h"

namespace corvane {

LogSink::LogSink(std::unique_ptr<std::streambuf> file, std::streambuf* console)
    : file_(std::move(file)), console_(console) {}

LogSink::~LogSink() {
  StopWriter();
}

void LogSink::StartWriter() {
  if (writer_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // Reset under the lock so a writer started after StopWriter does not exit at once.
    stop_ = false;
  }
  writer_ = std::thread([this] { WriterMain(); });
}

void LogSink::StopWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void LogSink::Append(const char* data, std::size_t size) {
  std::lock_guard lock(mu_);
  // The limit is checked before appending, so one append may pass 8 MiB; after that, whole appends
  // are dropped until the writer swaps pending_ out.
  if (pending_.size() >= kMaxPending) return;
  pending_.append(data, size);
}

void LogSink::WriterMain() {
  platform::set_thread_name("Log Writer");
  std::string text;
  for (;;) {
    bool stop = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; });
      text.clear();
      text.swap(pending_);
      stop = stop_;
    }
    // The writer exits only when stop is set and a swap found nothing, so text appended before
    // StopWriter is still written.
    if (text.empty() && stop) break;
    if (text.empty()) continue;
    const auto n = static_cast<std::streamsize>(text.size());
    if (file_) {
      file_->sputn(text.data(), n);
      file_->pubsync();
    }
    if (console_) {
      console_->sputn(text.data(), n);
      console_->pubsync();
    }
  }
}

TeeBuffer::int_type TeeBuffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  sink_.Append(&c, 1);
  return ch;
}

std::streamsize TeeBuffer::xsputn(const char* s, std::streamsize n) {
  if (n > 0) sink_.Append(s, static_cast<std::size_t>(n));
  // Always reports all n written, so the stream never sees a failure even when the sink drops the
  // text.
  return n;
}

LogSession::LogSession(const std::string& log_path, bool console_attached) {
  auto file = std::make_unique<std::filebuf>();
  file_open_ = file->open(log_path, std::ios::out | std::ios::trunc | std::ios::binary) != nullptr;
  std::streambuf* console = console_attached ? std::cout.rdbuf() : nullptr;
  sink_ = std::make_unique<LogSink>(file_open_ ? std::move(file) : nullptr, console);
  sink_->StartWriter();
  out_ = std::make_unique<TeeBuffer>(*sink_);
  err_ = std::make_unique<TeeBuffer>(*sink_);
  std::cout.flush();
  std::cerr.flush();
  old_out_ = std::cout.rdbuf(out_.get());
  old_err_ = std::cerr.rdbuf(err_.get());
  std::cout.setf(std::ios::unitbuf);
}

LogSession::~LogSession() {
  // Restored first, so output during teardown goes to the old buffers rather than to TeeBuffers
  // about to be freed.
  std::cout.rdbuf(old_out_);
  std::cerr.rdbuf(old_err_);
  sink_->StopWriter();
  sink_.reset();  // closes the file
}

}  // namespace corvane
