// The HTTP request against service-sim over TLS on loopback: answers with
// their status and body, the size cut, and status 0 for every failure before
// an answer.
#include "http.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_trust.h"
#include "line_child.h"
#include "service_sim_fixture.h"

using corvane::HttpRequest;
using corvane::HttpResponse;
using corvane::HttpSend;
using testing_support::ServiceSim;

namespace {

class HttpAgainstService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.ready()) << "service-sim did not start"; }

  HttpRequest SignIn() const {
    return {"POST",
            sim_.url("/auth/v1/token?grant_type=password"),
            {"apikey: " + sim_.apikey(), "Content-Type: application/json"},
            R"({"email":"ann@example.test","password":"pw 1"})"};
  }

  ServiceSim sim_{{"--user", "u-1,ann@example.test,pw 1,Ann", "--slow-ms", "40000"}};
};

TEST_F(HttpAgainstService, HeadersAndBodyReachTheServiceAndTheAnswerComesBack) {
  const HttpResponse signed_in = HttpSend(SignIn());
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const auto answer = nlohmann::json::parse(signed_in.body);
  EXPECT_EQ(answer["user"]["id"], "u-1");

  // A GET with several header lines, and a POST without a body or type.
  const std::string token = answer["access_token"];
  const HttpResponse profile =
      HttpSend({"GET",
                sim_.url("/rest/v1/profiles?select=display_name,avatar_url&id=eq.u-1"),
                {"apikey: " + sim_.apikey(), "Authorization: Bearer " + token, "Accept: application/json"},
                ""});
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.body, R"([{"avatar_url":"","display_name":"Ann"}])");
  const HttpResponse logout = HttpSend(
      {"POST", sim_.url("/auth/v1/logout"), {"apikey: " + sim_.apikey(), "Authorization: Bearer " + token}, ""});
  EXPECT_EQ(logout.status, 204);
  ASSERT_TRUE(sim_.lines().wait_line("POST /auth/v1/logout -> 204"));
}

TEST_F(HttpAgainstService, AnErrorStatusKeepsItsBody) {
  const HttpResponse missing = HttpSend({"GET", sim_.url("/no/such/page"), {}, ""});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not found"})");
  HttpRequest no_key = SignIn();
  no_key.headers.erase(no_key.headers.begin());
  const HttpResponse refused = HttpSend(no_key);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"message":"Invalid API key"})");
}

TEST_F(HttpAgainstService, ABodyOver8MiBIsCutAndTheStatusKept) {
  ASSERT_TRUE(sim_.SetFault("big-body"));
  const HttpResponse big = HttpSend({"GET", sim_.url("/anything"), {}, ""});
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 8'388'608u);
}

TEST_F(HttpAgainstService, EveryFailureBeforeAnAnswerIsStatusZeroWithNoBody) {
  struct Case {
    const char* what;
    std::string url;
    const char* fault;
    bool trust_the_test_authority;
  };
  const Case cases[] = {
      {"a loopback port nobody listens on", "https://127.0.0.1:1/", nullptr, true},
      {"an address that does not split", "https://:/x y", nullptr, true},
      {"a scheme other than HTTP(S)", "ftp://127.0.0.1:" + sim_.port() + "/", nullptr, true},
      {"a certificate from an unknown authority", sim_.url("/no/such/page"), nullptr, false},
      {"a certificate for another host", sim_.url("/no/such/page"), "wrong-host", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_.TrustItsAuthority(c.trust_the_test_authority);
    if (c.fault) {
      ASSERT_TRUE(sim_.SetFault(c.fault));
    }
    const HttpResponse r = HttpSend({"GET", c.url, {}, ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    if (c.fault) {
      ASSERT_TRUE(sim_.Control("clear", "faults cleared"));
    }
  }
  // The same service, trusted and with its own name: the setup was not the fault.
  sim_.TrustItsAuthority(true);
  EXPECT_EQ(HttpSend({"GET", sim_.url("/no/such/page"), {}, ""}).status, 404);
}

// The extra bundle is trusted beside the system's authorities, never in their place.
TEST_F(HttpAgainstService, TheSystemAuthoritiesStayTrustedBesideTheExtraBundle) {
  std::string system_root;
  for (const auto& entry : std::filesystem::directory_iterator(corvane::SystemCertificateFolder())) {
    if (entry.path().extension() == ".0") {
      system_root = entry.path().string();
      break;
    }
  }
  if (system_root.empty()) GTEST_SKIP() << "no hashed system certificate folder on this machine";
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  corvane::TrustSystemAndExtraCertificates(ctx.get());
  for (const std::string& file : {system_root, std::string(std::getenv("CORVANE_CA_FILE"))}) {
    SCOPED_TRACE(file);
    std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "r"), &std::fclose);
    ASSERT_TRUE(in);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_TRUE(cert);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx.get()), cert.get(), nullptr);
    EXPECT_EQ(X509_verify_cert(check.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get()));
  }
}

TEST_F(HttpAgainstService, AnAnswerHeldPastTheReceiveLimitIsStatusZero) {
  // The service holds the answer for 40 s; the request ends on its 15 s stall limit.
  ASSERT_TRUE(sim_.SetFault("slow"));
  const HttpResponse r = HttpSend(SignIn());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
}

// A connect that is never answered, inside a network namespace of its own,
// from which nothing leaves this machine.
TEST(HttpUnreachable, ABlackHoledAddressEndsOnTheConnectLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  const std::string unshare = testing_support::find_tool("unshare");
  const std::string ip = testing_support::find_tool("ip");
  if (unshare.empty() || ip.empty()) GTEST_SKIP() << "needs unshare (util-linux) and ip (iproute2)";
  int status = 0;
  testing_support::command_output(unshare + " -n true", &status);
  if (status != 0) GTEST_SKIP() << "unshare -n is not permitted here";
  // Both ends of a veth pair stay in the namespace; the far end has no
  // address, so the frames the fixed neighbour entry sends it are dropped.
  const std::string script = ip + " link set lo up && " + ip + " link add hole0 type veth peer name hole1 && " + ip +
                             " addr add 198.51.100.1/24 dev hole0 && " + ip + " link set hole0 up && " + ip +
                             " link set hole1 up && " + ip +
                             " neigh add 198.51.100.7 lladdr 02:00:00:00:00:07 dev hole0 nud permanent && exec " +
                             CORVANE_TEST_HTTP_PROBE + " https://198.51.100.7/";
  const std::string out = testing_support::command_output(unshare + " -n sh -c '" + script + "'", &status);
  int code = -1;
  long ms = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "status %d after %ld ms", &code, &ms), 2) << out;
  EXPECT_EQ(code, 0);
  // Bounded by the connect limit, not left hanging.
  EXPECT_LT(ms, 20000) << out;
  std::printf("black-holed address: %s", out.c_str());
}

}  // namespace
