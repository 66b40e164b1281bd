// The response-header parser and the receive-until-blank-line reader.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pipe_io.h"
#include "quorin/http.h"

using namespace quorin;

namespace {

QuorinError parse(const std::string& text, HttpResponse* r) {
  return http_response_parse(r, text.data(), text.size());
}

}  // namespace

// Each row gives the input, the expected result and the status code left in the response. Every
// rejected row expects code 0, so a failed parse must not leave a partly read code behind. A lone
// one-character line such as "x" is accepted, while "hello" without a colon is rejected.
TEST(HttpResponseParse, AcceptsAndRejects) {
  struct Case {
    const char* name;
    std::string text;
    QuorinError err;
    int code;
  };
  const Case cases[] = {
      {"200", "HTTP/1.1 200 OK\nhost-id:1\n", QUORIN_ERR_SUCCESS, 200},
      {"crlf", "HTTP/1.1 620 Server Standby\r\nhost-id: 1\r\n\r\n", QUORIN_ERR_SUCCESS, 620},
      {"status only", "HTTP/1.1 404 Not Found\n", QUORIN_ERR_SUCCESS, 404},
      {"stray single char", "HTTP/1.1 200 OK\nx\nhost-id:1\n", QUORIN_ERR_SUCCESS, 200},
      {"http 1.0", "HTTP/1.0 200 OK\nhost-id:1\n", QUORIN_ERR_INVALID_DATA, 0},
      {"too short", "HTTP/1.1", QUORIN_ERR_INVALID_DATA, 0},
      {"no line feed", "HTTP/1.1 200 OK", QUORIN_ERR_INVALID_DATA, 0},
      {"status 0", "HTTP/1.1 000 Zero\n", QUORIN_ERR_INVALID_DATA, 0},
      {"no status digits", "HTTP/1.1 OK\n", QUORIN_ERR_INVALID_DATA, 0},
      {"empty value", "HTTP/1.1 200 OK\nhost-name:\nhost-id:1\n", QUORIN_ERR_INVALID_DATA, 0},
      {"blank only value", "HTTP/1.1 200 OK\nhost-name: \n", QUORIN_ERR_INVALID_DATA, 0},
      {"line without colon", "HTTP/1.1 200 OK\nhello\n", QUORIN_ERR_INVALID_DATA, 0},
      {"starts with colon", "HTTP/1.1 200 OK\n:value\n", QUORIN_ERR_INVALID_DATA, 0},
      {"colon at end", "HTTP/1.1 200 OK\nhost-id:", QUORIN_ERR_INVALID_DATA, 0},
  };
  for (const Case& c : cases) {
    // A fresh response for every row, so a code or headers from an earlier row cannot satisfy a
    // later check.
    HttpResponse r;
    EXPECT_EQ(parse(c.text, &r), c.err) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
  }
}

// Three headers come before the NUL, and headers[0] is the last one sent, so the list runs newest
// first. That is why find on the duplicated key returns "b". find matches case exactly, while
// find_nocase ignores it.
TEST(HttpResponseParse, HeadersNewestFirstAndStopAtNul) {
  std::string text = "HTTP/1.1 200 OK\r\nRP-Version: 1.0\r\nkey:a\r\nkey: b\r\n";
  // Added with push_back because a NUL inside the literal would end the std::string built from it.
  text.push_back('\0');
  text += "bad line after the nul\n";
  HttpResponse r;
  ASSERT_EQ(parse(text, &r), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0].key, "key");
  EXPECT_EQ(*r.find("key"), "b");
  EXPECT_EQ(r.find("KEY"), nullptr);
  ASSERT_NE(r.find_nocase("rp-version"), nullptr);
  EXPECT_EQ(*r.find_nocase("rp-version"), "1.0");
}

namespace {

// A connected pair of local stream sockets: tests read from a and write into b. If socketpair
// fails, both stay -1 and the destructor closes nothing.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  // A failing ASSERT here returns only from send, not from the test that called it.
  void send(const std::string& s) const { ASSERT_EQ(::write(b, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

}  // namespace

TEST(RecvHttpHeader, StopsAtBlankLineAcrossReads) {
  SocketPair sp;
  std::thread writer([&] {
    // The carriage return ends this write and its line feed starts the next, so the blank line is
    // split across reads; the pause makes it likely that the reader sees the first part alone.
    sp.send("HTTP/1.1 200 OK\r\nA: b\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sp.send("\n\r\nBODY");
  });
  char buf[256];
  std::size_t header = 0, received = 0;
  const QuorinError err = recv_http_header(sp.a, buf, sizeof(buf), &header, &received, nullptr, 2000);
  // Joined before the assertions, since an ASSERT returning early would otherwise destroy a
  // still-joinable thread.
  writer.join();
  ASSERT_EQ(err, QUORIN_ERR_SUCCESS);
  EXPECT_EQ(std::string(buf, header), "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
  EXPECT_GE(received, header);
  // The test allows received to include up to the four BODY bytes past the header.
  EXPECT_LE(received, header + 4);
}

TEST(RecvHttpHeader, Failures) {
  char buf[64];
  std::size_t header = 0, received = 0;
  {
    // Only CR LF CR LF ends the header, so with two bare line feeds the call waits out its 100
    // timeout.
    SCOPED_TRACE("line feeds alone do not end the header");
    SocketPair sp;
    sp.send("HTTP/1.1 200 OK\n\n");
    EXPECT_EQ(recv_http_header(sp.a, buf, sizeof(buf), &header, &received, nullptr, 100), QUORIN_ERR_TIMEOUT);
  }
  {
    SocketPair sp;
    sp.send("HTTP/1.1 200");
    ::shutdown(sp.b, SHUT_WR);
    // The writer closes its sending side after a partial status line, so the read reaches end of
    // stream before any blank line.
    EXPECT_EQ(recv_http_header(sp.a, buf, sizeof(buf), &header, &received, nullptr, 1000), QUORIN_ERR_DISCONNECTED);
  }
  {
    SocketPair sp;
    platform::CancelToken stop;
    // Cancelled before the call, so it returns CANCELED although nothing was written.
    stop.cancel();
    EXPECT_EQ(recv_http_header(sp.a, buf, sizeof(buf), &header, &received, &stop, 1000), QUORIN_ERR_CANCELED);
  }
  {
    SocketPair sp;
    // A hundred bytes with no blank line cannot fit the 64-byte buffer.
    sp.send(std::string(100, 'x'));
    EXPECT_EQ(recv_http_header(sp.a, buf, sizeof(buf), &header, &received, nullptr, 1000), QUORIN_ERR_BUF_TOO_SMALL);
  }
}
