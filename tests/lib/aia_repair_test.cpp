// The trust repair's bounds with certificates made here: a chain that lacks
// its intermediate is completed through its "CA Issuers" address, and every
// other case is refused — too many hops, an ftp address, an oversized
// answer, an intermediate from an authority we do not trust. The issuers are
// served over plain HTTP on loopback and fetched by the real fetcher.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log_sink.h"
#include "remote/aia_repair.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

// Deleter that lets unique_ptr free keys made by EVP_EC_gen.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A certificate with its own private key. make_cert signs with that key when this certificate is
// passed in as the issuer.
struct Issued {
  X509Ptr cert;
  PkeyPtr key;
};

// The context holds the issuer and the subject, so "hash" and "keyid:always" can be computed from
// their keys. A failed ASSERT_NE only returns from this function: the certificate goes on without
// the extension, and the test is marked failed.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn signed by issuer (itself when null). ca: may sign;
// aia: its "CA Issuers" address, if any; host: the server name it is for.
Issued make_cert(const std::string& cn, const Issued* issuer, bool ca, const std::string& aia = {},
                 const std::string& host = {}) {
  // Shared by every certificate made in the process, so each gets a distinct serial.
  static long serial = 1;
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  // The value 2 selects X.509 v3, which the extensions below require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Valid from an hour ago to a day ahead, so a small clock skew cannot fail verification.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the certificate is self-signed: issuer name equals subject, and it signs with
  // its own key below.
  X509* issuer_cert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  add_ext(c, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(c, issuer_cert, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_ext(c, issuer_cert, NID_subject_key_identifier, "hash");
  // Only issued certificates get an authority key identifier. A self-signed root has none.
  if (issuer) add_ext(c, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (!host.empty()) {
    add_ext(c, issuer_cert, NID_subject_alt_name, "DNS:" + host);
    add_ext(c, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  // The repair follows this caIssuers address to fetch the next certificate up the chain.
  if (!aia.empty()) add_ext(c, issuer_cert, NID_info_access, "caIssuers;URI:" + aia);
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

// DER bytes as the issuer server hands them out. i2d_X509 allocates buf, which is freed once
// copied.
std::string der(const Issued& i) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(i.cert.get(), &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Serves fixed bodies by path over HTTP/1.0 on a loopback port.
class IssuerServer {
 public:
  // Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back.
  // Serving starts on its own thread right away.
  IssuerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ ends the serve loop within one 50 ms poll. The thread is joined before the
  // listening socket is closed.
  ~IssuerServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Not locked: every body must be put before a request can reach serve, as noted on bodies_.
  void put(const std::string& path, std::string body) { bodies_[path] = std::move(body); }
  // Counts every accepted connection, including those answered with 404.
  int hits() const { return hits_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout makes the loop recheck stop_ instead of blocking in accept.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++hits_;
      char buf[2048];
      // A single recv of at most 2047 bytes. The path is parsed from whatever arrived in that
      // first read.
      const ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
      std::string request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      const std::size_t sp = request.find(' ');
      // The path is the text between the first and second spaces: "GET /upper.der HTTP/1.0" gives
      // "/upper.der".
      const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      const auto it = bodies_.find(path);
      // Unknown paths get an empty 404. Known ones get a 200 whose Content-Length tells the client
      // where the body ends.
      std::string reply =
          it == bodies_.end()
              ? "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"
              : "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) + "\r\n\r\n" + it->second;
      // send may write only part of the reply, so it loops. MSG_NOSIGNAL keeps a client that
      // closed early from raising SIGPIPE.
      for (std::size_t off = 0; off < reply.size();) {
        const ssize_t w = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::map<std::string, std::string> bodies_;  // filled before the first fetch
  std::thread thread_;
};

constexpr const char* kHost = "push.test.invalid";

struct Outcome {
  QuorinError err;
  std::size_t fetches;
};

// Trust is limited to trusted_root, and fetches go through the real HTTP fetcher. On success it
// also checks the repaired chain independently and checks that the bundle holds PEM. The fetch
// count is returned even on failure so cases can compare it.
Outcome repair(const std::vector<X509*>& presented, X509* trusted_root, LogSink& sink) {
  X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), trusted_root);
  AiaRepair out;
  const QuorinError err = aia_repair_chain(presented, kHost, store.get(), &aia_http_fetch, &out, &sink.log);
  if (err == QUORIN_ERR_SUCCESS) {
    // The leaf is presented.front(). Everything after it, plus each fetched intermediate, forms
    // the untrusted pool.
    std::vector<X509*> untrusted(presented.begin() + 1, presented.end());
    for (const X509Ptr& c : out.intermediates) untrusted.push_back(c.get());
    EXPECT_TRUE(aia_chain_verifies(presented.front(), untrusted, kHost, store.get()));
    EXPECT_NE(out.bundle_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  }
  return {err, out.fetches};
}

TEST(AiaRepair, CompletesAChainWithinTwoHops) {
  IssuerServer server;
  const Issued root = make_cert("Test Root", nullptr, true);
  const Issued upper = make_cert("Upper CA", &root, true, server.url("/root.der"));
  const Issued lower = make_cert("Lower CA", &upper, true, server.url("/upper.der"));
  const Issued leaf = make_cert(kHost, &lower, false, server.url("/lower.der"), kHost);
  server.put("/upper.der", der(upper));
  server.put("/lower.der", der(lower));

  LogSink sink;
  // Only the leaf presented: two fetches complete it.
  Outcome o = repair({leaf.cert.get()}, root.cert.get(), sink);
  EXPECT_EQ(o.err, QUORIN_ERR_SUCCESS);
  // The leaf's address yields lower and lower's address yields upper. Upper is signed by the
  // trusted root, so /root.der, never put, is not requested.
  EXPECT_EQ(o.fetches, 2u);
  EXPECT_EQ(sink.count("aia: path complete after 2 hop(s), "), 1);
  // The server sent its lower intermediate: the walk starts above it.
  o = repair({leaf.cert.get(), lower.cert.get()}, root.cert.get(), sink);
  EXPECT_EQ(o.err, QUORIN_ERR_SUCCESS);
  // Lower is already present, so only its address is followed, fetching upper.
  EXPECT_EQ(o.fetches, 1u);
}

TEST(AiaRepair, RefusesEveryChainOutsideItsBounds) {
  IssuerServer server;
  const Issued root = make_cert("Test Root", nullptr, true);

  // Five intermediates between root and leaf, each found through the next: one too many.
  std::vector<Issued> ladder;
  ladder.push_back(make_cert("CA 0", &root, true));
  // CA i points to /ca(i-1).der, one rung nearer the root. CA 0 is signed by root directly and
  // carries no address.
  for (int i = 1; i < 5; ++i) {
    ladder.push_back(
        make_cert("CA " + std::to_string(i), &ladder.back(), true, server.url("/ca" + std::to_string(i - 1) + ".der")));
  }
  for (std::size_t i = 0; i < ladder.size(); ++i) server.put("/ca" + std::to_string(i) + ".der", der(ladder[i]));
  // Reaching the root would take five fetches, ca4 down to ca0. The expected log line below shows
  // the repair giving up after 4, the count given as kAiaMaxFetches.
  const Issued deep_leaf = make_cert(kHost, &ladder.back(), false, server.url("/ca4.der"), kHost);

  // An intermediate reachable only over ftp.
  const Issued ftp_ca = make_cert("Ftp CA", &root, true);
  // The address is refused before any request, so zero fetches are expected.
  const Issued ftp_leaf = make_cert(kHost, &ftp_ca, false, "ftp://127.0.0.1/ftp.der", kHost);

  // An answer larger than any certificate may be.
  const Issued big_ca = make_cert("Big CA", &root, true);
  const Issued big_leaf = make_cert(kHost, &big_ca, false, server.url("/big.der"), kHost);
  // Valid DER followed by kAiaMaxBytes zero bytes, so the body is over the limit by exactly the
  // certificate's size. The fetch counts, but the answer is not used.
  server.put("/big.der", der(big_ca) + std::string(kAiaMaxBytes, '\0'));

  // A complete chain, but to an authority we do not trust.
  const Issued stranger = make_cert("Stranger Root", nullptr, true);
  // The stranger root is served too, so the walk completes: foreign CA, then stranger, two
  // fetches. It is still refused because only root is in the store.
  const Issued foreign_ca = make_cert("Foreign CA", &stranger, true, server.url("/stranger.der"));
  const Issued foreign_leaf = make_cert(kHost, &foreign_ca, false, server.url("/foreign.der"), kHost);
  server.put("/foreign.der", der(foreign_ca));
  server.put("/stranger.der", der(stranger));

  // The right chain, but the leaf names another host.
  const Issued near_ca = make_cert("Near CA", &root, true);
  // One fetch reaches the trusted root, but the leaf's name does not match kHost.
  const Issued other_leaf =
      make_cert("other.test.invalid", &near_ca, false, server.url("/near.der"), "other.test.invalid");
  server.put("/near.der", der(near_ca));

  struct Case {
    const char* name;
    X509* leaf;
    std::size_t fetches;
    const char* line;
  };
  // fetches is the count made before the refusal. line must appear exactly once in that case's
  // log.
  const std::vector<Case> cases = {
      {"five hops", deep_leaf.cert.get(), kAiaMaxFetches, "aia: could not complete the chain after 4 fetch(es)"},
      {"ftp address", ftp_leaf.cert.get(), 0, "aia: refusing non-http issuer URL"},
      {"oversized answer", big_leaf.cert.get(), 1, "aia: could not complete the chain after 1 fetch(es)"},
      {"untrusted authority", foreign_leaf.cert.get(), 2, "aia: could not complete the chain after 2 fetch(es)"},
      {"another host's leaf", other_leaf.cert.get(), 1, "aia: could not complete the chain after 1 fetch(es)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink per case keeps each count to that case alone.
    LogSink sink;
    const Outcome o = repair({c.leaf}, root.cert.get(), sink);
    EXPECT_EQ(o.err, QUORIN_ERR_INVALID_DATA);
    EXPECT_EQ(o.fetches, c.fetches);
    EXPECT_EQ(sink.count(c.line), 1);
    EXPECT_EQ(sink.count("aia: path complete"), 0);
  }
}

}  // namespace
