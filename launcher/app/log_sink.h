// The launcher's log: standard output and standard error feed one sink whose
// writer thread copies the text to corvane.log and to the console.
//
// Writers never wait on the disk or the terminal: they append to memory under
// the sink's mutex, and the writer thread empties it at least every 200 ms.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace corvane {

class LogSink {
 public:
  // Pending text beyond this is dropped until the writer catches up.
  static constexpr std::size_t kMaxPending = 8u * 1024 * 1024;

  // file and console may each be null (no file, no console).
  LogSink(std::unique_ptr<std::streambuf> file, std::streambuf* console);
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  ~LogSink();  // stops the writer

  void StartWriter();
  // Everything appended before the call is written before it returns.
  void StopWriter();

  void Append(const char* data, std::size_t size);

 private:
  void WriterMain();

  std::unique_ptr<std::streambuf> file_;
  std::streambuf* console_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool stop_ = false;
  std::thread writer_;
};

// A stream buffer without a buffer of its own: everything goes to the sink.
class TeeBuffer : public std::streambuf {
 public:
  explicit TeeBuffer(LogSink& sink) : sink_(sink) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override { return 0; }

 private:
  LogSink& sink_;
};

// The log of one run: opens (truncating) the log file, builds the sink, starts
// its writer and puts a TeeBuffer in place of the buffers of standard output
// and standard error. Destruction puts the previous buffers back, stops the
// writer (flushing what is pending) and closes the file.
class LogSession {
 public:
  // console_attached: whether standard output reaches a console worth copying to.
  LogSession(const std::string& log_path, bool console_attached);
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;
  ~LogSession();

  bool file_open() const { return file_open_; }

 private:
  bool file_open_ = false;
  std::streambuf* old_out_ = nullptr;
  std::streambuf* old_err_ = nullptr;
  std::unique_ptr<LogSink> sink_;
  std::unique_ptr<TeeBuffer> out_;
  std::unique_ptr<TeeBuffer> err_;
};

}  // namespace corvane
