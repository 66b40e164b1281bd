// The local PSN (service-sim's PSN side) as a peer: each exchange written
// here by hand as the client must write it, over real HTTPS and a WSS push
// socket, and each answer checked against the form the client reads.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service_sim_fixture.h"

using nlohmann::json;
using testing_support::ServiceSim;

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Console ids handed to the service in Start. Both are lower case, yet the console list reports
// the first PS5's id in upper case, as ConsoleListAndItsFaults expects.
const std::string kPs5 = std::string(64, 'a');
const std::string kPs4 = std::string(64, 'c');
// Account id the session tests expect as the created session's first member, and the recipient
// named in each client message.
const std::string kAccount = "4611686018427387904";
// Scope already percent-encoded, with %20 between scopes. The authorize request must carry it in
// exactly this form, and a variant using + for spaces is refused.
const std::string kScope =
    "psn%3Aclientapp%20referenceDataService%3AcountryConfig.read%20pushNotification%3AwebSocket.desktop.connect%20"
    "sessionManager%3AremotePlaySession.system.update";
// Redirect target, sent raw in the authorize query. Token sends the same address percent-encoded
// in its form body.
const std::string kRedirect = "https://rp.example.test/remoteplay/redirect";
const std::string kJsonType = "Content-Type: application/json; charset=utf-8";

// Result of one HTTP exchange. status stays 0 when the transfer itself fails, and location holds
// only the value of a Location header.
struct Answer {
  long status = 0;
  std::string body;
  std::string location;
};

// libcurl write callback that appends each chunk to the std::string given as write data. Returning
// the full size*n tells libcurl every byte was taken; any other count aborts the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Header callback, called once per header line including its trailing CRLF. Only a line starting
// exactly with "Location: " is kept, minus the 10-character prefix and everything from the
// carriage return on.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  const std::string line(data, size * n);
  if (line.rfind("Location: ", 0) == 0) *static_cast<std::string*>(out) = line.substr(10, line.find('\r') - 10);
  return size * n;
}

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a terminating NUL.
  // So 5 bytes need a buffer of 4*((5+2)/3)+1 = 9, and the string is then cut to the returned
  // length, 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                                      static_cast<int>(bytes.size()))));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  // EVP_DecodeBlock emits 3 bytes for every 4 characters, counting padding as zero bytes, so a
  // final group ending in "==" yields 3 bytes instead of 1. Subtracting one per trailing '=' gives
  // the true length, and a negative result from bad input leaves the string empty.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --n;
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Fixture that runs the service simulator with three configured consoles. It talks to the
// simulator's PSN side over HTTPS with libcurl, verifying against the CA file the simulator
// publishes in CORVANE_CA_FILE.
class LocalPsn : public testing::Test {
 protected:
  // Starts a fresh simulator, with extra arguments appended after the client credentials and the
  // three console entries. Each console entry is an id and a name, and two of them carry a further
  // field.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--psn-client",  "client-id:client-secret", "--psn-console", kPs5 + ",Living Room",
        "--psn-console", kPs4 + ",Den,ps4",         "--psn-console", "bb" + kPs5.substr(2) + ",Off,off"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_.reset();  // the old one's end clears CORVANE_CA_FILE
    sim_ = std::make_unique<ServiceSim>(args);
    ASSERT_TRUE(sim_->ready());
    ASSERT_FALSE(sim_->psn_api().empty());
    // The CA path is read only after the new simulator is ready, so it belongs to this instance.
    // Each ASSERT here returns from Start alone, and the calling test carries on with whatever
    // state was already set.
    const char* ca = std::getenv("CORVANE_CA_FILE");
    ASSERT_NE(ca, nullptr);
    ca_file_ = ca;
  }
  // Whether the service printed a line containing text, now or within 5 s.
  bool Printed(const std::string& text) {
    // Up to 25 rounds, each a full scan of the lines printed so far followed by a 200 ms wait for
    // the text, which bounds the search at about 5 s.
    for (int i = 0; i < 25; ++i) {
      for (const std::string& line : sim_->lines().lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      if (sim_->lines().wait_line(text, 200)) return true;
    }
    return false;
  }

  Answer Http(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
              const std::optional<std::string>& body = std::nullopt, const std::string& origin = {}) {
    Answer answer;
    CURL* curl = curl_easy_init();
    // With an empty origin the request goes to the simulator's PSN API address. The PS4 wake-up
    // test passes an origin to reach the profile host the service named instead.
    const std::string url = (origin.empty() ? "https://" + sim_->psn_api() : origin) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    // The method string is sent as given, so GET, POST and DELETE share this path. A body is
    // attached only when one is supplied.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
      // libcurl keeps this pointer rather than a copy, which holds here because body outlives
      // curl_easy_perform. The explicit size spares libcurl a strlen.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.location);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    // The status is read only when the transfer completed. A connection failure or the 10 s
    // timeout therefore leaves status 0, which any status expectation will show.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return answer;
  }

  // Builds the authorize query in the exact parameter order, with the trailing '&', that the
  // service demands. The device id ends in 32 lower-case 'e' and then the final '&', which the
  // refusal test replaces by cutting off the last 33 characters.
  std::string AuthorizeQuery(const std::string& client_id = "client-id") {
    return "service_entity=urn:service-entity:psn&response_type=code&client_id=" + client_id +
           "&redirect_uri=" + kRedirect + "&scope=" + kScope +
           "&request_locale=en_US&ui=pr&service_logo=ps&layout_type=popup&smcid=remoteplay&prompt=always"
           "&PlatformPrivacyWs1=minimal&duid=0000000700410080" +
           std::string(32, 'e') + "&";
  }
  // Sends a token request with Basic credentials and a form body. grant supplies grant_type and
  // the code or refresh token, followed by the scope and the percent-encoded redirect, again
  // ending in '&'.
  Answer Token(const std::string& grant, const std::string& credentials = "Y2suIL85AThpCqLttTCfkV3xMNOaXRR=") {
    return Http("POST", "/2.0/oauth/token",
                {"Authorization: Basic " + credentials, "Content-Type: application/x-www-form-urlencoded"},
                grant + "&scope=" + kScope + "&redirect_uri=https%3A%2F%2Frp.example.test%2Fremoteplay%2Fredirect&");
  }
  // The code as the redirect carries it (still percent-encoded).
  std::string Code() {
    const Answer a = Http("GET", "/2.0/oauth/authorize?" + AuthorizeQuery());
    EXPECT_EQ(a.status, 302);
    // Takes the text between "?code=" and the next '&' of the redirect, e.g.
    // "...redirect?code=ab%2Bcd&x=1" gives "ab%2Bcd". With no later '&' the rest of the location
    // is taken, and with no code the result is empty.
    const std::size_t at = a.location.find("?code=");
    return at == std::string::npos ? "" : a.location.substr(at + 6, a.location.find('&', at) - at - 6);
  }
  std::string SignIn() {
    const Answer a = Token("grant_type=authorization_code&code=" + Code());
    EXPECT_EQ(a.status, 200) << a.body;
    // Stores the access token for Bearer. Later requests use whichever token was fetched last, so
    // a second SignIn replaces an expired one.
    token_ = json::parse(a.body, nullptr, false).value("access_token", "");
    return token_;
  }
  std::string Bearer() const { return "Authorization: Bearer " + token_; }

  // sim_ owns the running service. ca_file_ is set by Start and token_ by SignIn, and Http and
  // Bearer rely on both having been set.
  std::unique_ptr<ServiceSim> sim_;
  std::string ca_file_, token_;
};

TEST_F(LocalPsn, SignInByCodeThenEachRefreshTokenOnce) {
  Start();
  const std::string code = Code();
  // Codes contain an escaped plus, which is why Code returns them still percent-encoded and the
  // token request sends them that way.
  EXPECT_NE(code.find("%2B"), std::string::npos) << "codes carry an escaped plus: " << code;
  const Answer first = Token("grant_type=authorization_code&code=" + code);
  ASSERT_EQ(first.status, 200) << first.body;
  const json tokens = json::parse(first.body);
  EXPECT_EQ(tokens["expires_in"], 3600);
  const std::string refresh = tokens["refresh_token"];
  // Codes and refresh tokens are single-use. Redeeming the same code again, or the same refresh
  // token again, must give 400, while the first refresh succeeds.
  EXPECT_EQ(Token("grant_type=authorization_code&code=" + code).status, 400) << "a code works once";
  EXPECT_EQ(Token("grant_type=refresh_token&refresh_token=" + refresh).status, 200);
  EXPECT_EQ(Token("grant_type=refresh_token&refresh_token=" + refresh).status, 400) << "a refresh token works once";
}

TEST_F(LocalPsn, RefusesOAuthRequestsNotInTheirExactForm) {
  Start();
  // q is the accepted query, and each case changes one detail by slicing it. The reordered case
  // swaps the first two parameters, the scope case puts + in place of the first %20, and the
  // device case upper-cases the 32 'e' while keeping the final '&'.
  const std::string q = AuthorizeQuery();
  struct Case {
    const char* what;
    std::string query;
  } cases[] = {
      {"unknown client", AuthorizeQuery("other")},
      {"parameters reordered",
       "response_type=code&service_entity=urn:service-entity:psn" + q.substr(q.find("&client_id="))},
      {"no final &", q.substr(0, q.size() - 1)},
      {"scope with + for spaces", q.substr(0, q.find("&scope=")) + "&scope=psn%3Aclientapp+referenceDataService" +
                                      q.substr(q.find("%3AcountryConfig"))},
      {"upper-case device id", q.substr(0, q.size() - 33) + std::string(32, 'E') + "&"},
  };
  // Every variant must be refused with 400 rather than accepted loosely.
  for (const Case& c : cases) EXPECT_EQ(Http("GET", "/2.0/oauth/authorize?" + c.query).status, 400) << c.what;

  const std::string code = Code();
  // Wrong Basic credentials give 401 even with a valid code.
  EXPECT_EQ(Token("grant_type=authorization_code&code=" + code, Base64("client-id:wrong")).status, 401);
  // Replaces the first "%2B" with a raw '+'. The service must not take that as the same code.
  const std::string plus = code.substr(0, code.find("%2B")) + "+" + code.substr(code.find("%2B") + 3);
  EXPECT_EQ(Token("grant_type=authorization_code&code=" + plus).status, 400) << "the plus must stay escaped";
  // These faults are set while the service runs and make the token endpoint answer with the named
  // status, so the 401 and 400 here come from the faults.
  ASSERT_TRUE(sim_->SetFault("psn-token=401"));
  EXPECT_EQ(Token("grant_type=authorization_code&code=" + code).status, 401);
  ASSERT_TRUE(sim_->SetFault("psn-token=400"));
  EXPECT_EQ(Token("grant_type=authorization_code&code=" + code).status, 400);
}

TEST_F(LocalPsn, ConsoleListAndItsFaults) {
  Start();
  const std::string path =
      "/api/cloudAssistedNavigation/v2/users/me/clients?platform=PS5&includeFields=device&limit=10&offset=0";
  // Without a bearer token the list request is refused.
  EXPECT_EQ(Http("GET", path, {"Accept-Language: jp"}).status, 401) << "no token";
  SignIn();
  const Answer a = Http("GET", path, {"Accept-Language: jp", Bearer()});
  ASSERT_EQ(a.status, 200) << a.body;
  const json clients = json::parse(a.body)["clients"];
  ASSERT_EQ(clients.size(), 2u) << "the PS5s only";
  // The first PS5 comes back with its id in upper case and its configured name. remote_play checks
  // whether enabledFeatures lists "remotePlay", which is expected for the first console and not
  // the second.
  EXPECT_EQ(clients[0]["duid"], std::string(64, 'A'));
  EXPECT_EQ(clients[0]["device"]["name"], "Living Room");
  const auto remote_play = [](const json& c) {
    const json& f = c["device"]["enabledFeatures"];
    return std::find(f.begin(), f.end(), "remotePlay") != f.end();
  };
  EXPECT_TRUE(remote_play(clients[0]));
  EXPECT_FALSE(remote_play(clients[1]));

  // This control ends every issued access token, so the old token must now fail and a fresh
  // sign-in is needed before the fault checks.
  ASSERT_TRUE(sim_->Control("psn-expire", "psn access tokens expired"));
  EXPECT_EQ(Http("GET", path, {"Accept-Language: jp", Bearer()}).status, 401) << "an ended token";
  SignIn();
  // With the no-duid fault the first client lacks the duid field altogether. The 401 fault refuses
  // even a freshly issued token.
  ASSERT_TRUE(sim_->SetFault("psn-list=no-duid"));
  EXPECT_FALSE(json::parse(Http("GET", path, {"Accept-Language: jp", Bearer()}).body)["clients"][0].contains("duid"));
  ASSERT_TRUE(sim_->SetFault("psn-list=401"));
  EXPECT_EQ(Http("GET", path, {"Accept-Language: jp", Bearer()}).status, 401);
}

// The client's push socket: a reader thread queues what arrives.
class Push {
 public:
  // The reader blocks in ws_.read. Shutting down the raw socket makes that read fail, so the
  // thread ends and join returns instead of waiting forever.
  ~Push() {
    if (reader_.joinable()) {
      ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR);
      reader_.join();
    }
  }
  // Connects, completes TLS with peer verification against ca_file, then upgrades to WebSocket at
  // /np/pushNotification. host_port is split at its last colon.
  bool Open(const std::string& host_port, const std::string& token, const std::string& ca_file) {
    const std::size_t colon = host_port.rfind(':');
    boost::system::error_code ec;
    // A load error is not checked by itself, because ec is reused by connect. With verify_peer, an
    // unverifiable server then fails the TLS handshake, and Open returns false.
    ctx_.load_verify_file(ca_file, ec);
    ctx_.set_verify_mode(ssl::verify_peer);
    tcp::resolver resolver(ioc_);
    net::connect(beast::get_lowest_layer(ws_),
                 resolver.resolve(host_port.substr(0, colon), host_port.substr(colon + 1)), ec);
    if (!ec) ws_.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return false;
    // The decorator adds the client's headers to the upgrade request, including the bearer token
    // and the np-pushpacket subprotocol.
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
      req.set(beast::http::field::sec_websocket_protocol, "np-pushpacket");
      req.set(beast::http::field::user_agent, "WebSocket++/0.8.2");
      req.set("X-PSN-APP-TYPE", "REMOTE_PLAY");
      req.set("X-PSN-APP-VER", "RemotePlay/1.0");
      req.set("X-PSN-KEEP-ALIVE-STATUS-TYPE", "3");
      req.set("X-PSN-OS-VER", "Windows/10.0");
      req.set("X-PSN-PROTOCOL-VERSION", "2.1");
      req.set("X-PSN-RECONNECTION", "false");
    }));
    // Counts pongs. Beast invokes this during a read, so pongs are only seen once Listen's reader
    // is reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
    ws_.handshake(host_port, "/np/pushNotification", ec);
    return !ec;
  }
  // Before Listen only: the reader owns the socket from then on.
  void Ping() { ws_.ping("client ping"); }
  void Listen() {
    // Reader loop. Each frame is parsed without exceptions, so a non-JSON frame is queued as a
    // discarded value. The first read error, including the one the destructor causes, marks the
    // socket closed, wakes waiters and ends the thread.
    reader_ = std::thread([this] {
      for (;;) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        std::lock_guard lock(mutex_);
        if (ec) {
          closed_ = true;
          arrived_.notify_all();
          return;
        }
        messages_.push_back(json::parse(beast::buffers_to_string(buffer.data()), nullptr, false));
        arrived_.notify_all();
      }
    });
  }
  // The next notification, or null after 5 s.
  json Next() {
    std::unique_lock lock(mutex_);
    // Waits until a message is queued or the socket has closed, for at most 5 s. Messages that
    // arrived before a close are still handed out in order.
    arrived_.wait_for(lock, std::chrono::seconds(5), [this] { return !messages_.empty() || closed_; });
    if (messages_.empty()) return nullptr;
    json n = messages_.front();
    messages_.pop_front();
    return n;
  }
  int pongs() const { return pongs_; }

 private:
  // ioc_ and ctx_ are declared before ws_ because ws_ is built from them, and members are
  // constructed in declaration order.
  net::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_{ioc_, ctx_};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<json> messages_;
  bool closed_ = false;
  // Atomic because the reader thread increments it while the test thread polls it.
  std::atomic<int> pongs_{0};
};

// The message text inside a session message's payload, from a notification.
json SessionMessage(const json& n) {
  // The payload is a string of the form "ver=1.0, type=text, body=" followed by JSON text. The
  // prefix is checked and the rest parsed, giving a discarded value when the rest is not valid
  // JSON.
  const std::string payload = n["body"]["data"]["sessionMessage"]["payload"];
  const std::string prefix = "ver=1.0, type=text, body=";
  EXPECT_EQ(payload.substr(0, prefix.size()), prefix);
  return json::parse(payload.substr(prefix.size()), nullptr, false);
}

// A session message as the client writes it: the message text and the
// connection request with every quote escaped inside the payload string.
std::string ClientMessage(const std::string& action, int request_id, const std::string& escaped_request,
                          const std::string& duid = kPs5, const std::string& platform = "PS5") {
  // escaped_request is spliced in verbatim inside the payload string, so its quotes must already
  // be written as \"; "{}" needs no escaping. For RESULT, id 1 and "{}", the payload reads
  // body={\"action\":\"RESULT\",\"reqId\":1,\"error\":0,\"connRequest\":{}}.
  return R"({"channel":"remote_play:1","payload":"ver=1.0, type=text, body={\"action\":\")" + action +
         R"(\",\"reqId\":)" + std::to_string(request_id) + R"(,\"error\":0,\"connRequest\":)" + escaped_request +
         R"(}","to":[{"accountId":")" + kAccount + R"(","deviceUniqueId":")" + duid + R"(","platform":")" + platform +
         R"("}]})";
}

// A connection request with its quotes already escaped for ClientMessage. Its sid 4660 and port
// 50000 are what the console's ACCEPT must carry back as peerSid and candidate port.
const std::string kClientRequest =
    R"({\"sid\":4660,\"peerSid\":0,\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"natType\":2,\"candidate\":[{\"type\":\"LOCAL\",)"
    R"(\"addr\":\"127.0.0.1\",\"mappedAddr\":\"0.0.0.0\",\"port\":50000,\"mappedPort\":0}],\"defaultRouteMacAddr\":\"\",)"
    R"(\"localPeerAddr\":{\"accountId\":\"4611686018427387904\",\"platform\":\"REMOTE_PLAY\"},\"localHashedId\":\"\"})";

class LocalPsnSession : public LocalPsn {
 public:
  // Signs in, opens the push socket and creates a session; the two creation
  // notifications are taken.
  void Create(std::vector<std::string> extra = {}) {
    // Dropping the previous push socket first joins its reader before Start replaces the simulator
    // it is connected to.
    push_.reset();
    Start(std::move(extra));
    SignIn();
    // The push server's host:port is taken from this lookup's fqdn field.
    const Answer lookup =
        Http("GET", "/np/serveraddr?version=2.1&fields=keepAliveStatus&keepAliveStatusType=3", {Bearer()});
    ASSERT_EQ(lookup.status, 200);
    push_ = std::make_unique<Push>();
    ASSERT_TRUE(push_->Open(json::parse(lookup.body)["fqdn"], token_, ca_file_));
    // Listening starts before the session is created, so the creation notifications are queued
    // rather than missed.
    push_->Listen();
    const Answer created =
        Http("POST", "/api/sessionManager/v1/remotePlaySessions", {Bearer(), kJsonType},
             R"({"remotePlaySessions":[{"members":[{"accountId":"me","deviceUniqueId":"me",)"
             R"("platform":"me","pushContexts":[{"pushContextId":"0f4c2a9e-1d3b-4c5d-9e6f-7a8b9c0d1e2f"}]}]}]})");
    ASSERT_EQ(created.status, 200) << created.body;
    const json s = json::parse(created.body)["remotePlaySessions"][0];
    session_ = s["sessionId"];
    EXPECT_EQ(s["members"][0]["accountId"], kAccount);
    // The first notification must be remotePlaySession:created addressed to sim-user, and the
    // second members:created.
    const json one = push_->Next();
    EXPECT_EQ(one.value("dataType", ""), "psn:sessionManager:sys:remotePlaySession:created");
    EXPECT_EQ(one["to"]["onlineId"], "sim-user");
    EXPECT_EQ(push_->Next().value("dataType", ""), "psn:sessionManager:sys:rps:members:created");
  }
  Answer Command(const std::string& duid = kPs5) {
    // initialParams is a JSON object written with escaped quotes inside a JSON string. data1 and
    // data2 are 24-character base64 values, which the service prints in hex as the join test
    // checks.
    const std::string params = R"({\"accountId\":)" + kAccount + R"(,\"roomId\":0,\"sessionId\":\")" + session_ +
                               R"(\",\"clientType\":\"Windows\",\"data1\":\"AAECAwQFBgcICQoLDA0ODw==\",)"
                               R"(\"data2\":\"EBESExQVFhcYGRobHB0eHw==\"})";
    return Http("POST", "/api/cloudAssistedNavigation/v2/users/me/commands",
                {Bearer(), kJsonType, "User-Agent: RpNetHttpUtilImpl"},
                R"({"commandDetail":{"commandType":"remotePlay","duid":")" + duid +
                    R"(","messageDestination":"SQS","parameters":{"initialParams":")" + params +
                    R"("},"platform":"PS5"}})");
  }
  Answer Send(const std::string& body) {
    return Http("POST", "/api/sessionManager/v1/remotePlaySessions/" + session_ + "/sessionMessage",
                {Bearer(), kJsonType}, body);
  }
  // The console's key as the service printed it.
  std::string ConsoleKey() {
    EXPECT_TRUE(Printed("psn console key "));
    for (const std::string& line : sim_->lines().lines()) {
      // Takes the 32 characters after "key ", the printed console key in hex. Returns empty if no
      // such line appeared.
      if (line.find("psn console key ") != std::string::npos) return line.substr(line.find("key ") + 4, 32);
    }
    return "";
  }

  std::unique_ptr<Push> push_;
  std::string session_;
};

TEST_F(LocalPsnSession, ConsoleJoinsSendsItsKeyAndOfferAndAcknowledges) {
  Create();
  ASSERT_EQ(Command().status, 200);
  EXPECT_TRUE(Printed("psn data1 000102030405060708090a0b0c0d0e0f data2 101112131415161718191a1b1c1d1e1f"));
  const json joined = push_->Next();
  EXPECT_EQ(joined.value("dataType", ""), "psn:sessionManager:sys:rps:members:created");
  EXPECT_EQ(joined["body"]["data"]["members"][0]["deviceUniqueId"], std::string(64, 'A'));
  const json key = push_->Next();
  ASSERT_EQ(key.value("dataType", ""), "psn:sessionManager:sys:rps:customData1:updated");
  // customData1 is base64 of base64 text. A 16-byte key becomes 24 characters ending in "==", and
  // those 24 become 32. Decoding twice, with Unbase64 dropping the padding, recovers exactly 16
  // bytes.
  const std::string custom = key["body"]["data"]["customData1"];
  EXPECT_EQ(custom.size(), 32u);
  std::string hex;
  // Each byte becomes two lower-case hex digits, high nibble first, e.g. 0x3f gives "3f", so the
  // result compares directly with the printed key.
  for (unsigned char c : Unbase64(Unbase64(custom)))
    hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  EXPECT_EQ(hex, ConsoleKey());

  const json offer_n = push_->Next();
  ASSERT_EQ(offer_n.value("dataType", ""), "psn:sessionManager:sys:rps:sessionMessage:created");
  const json offer = SessionMessage(offer_n);
  EXPECT_EQ(offer["action"], "OFFER");
  EXPECT_EQ(offer["reqId"], 1);
  const json request = offer["connRequest"];
  EXPECT_EQ(request["peerSid"], 0);
  EXPECT_EQ(request["candidate"][0]["type"], "STATIC");
  EXPECT_EQ(request["candidate"][1]["type"], "LOCAL");
  EXPECT_EQ(request["defaultRouteMacAddr"].get<std::string>().size(), 17u);
  // localHashedId must decode to 20 bytes. The padding correction in Unbase64 matters here too.
  EXPECT_EQ(Unbase64(request["localHashedId"]).size(), 20u);

  // The client acknowledges, offers its own, and accepts.
  EXPECT_EQ(Send(ClientMessage("RESULT", 1, "{}")).status, 204);
  EXPECT_TRUE(Printed("psn console got RESULT reqId=1"));
  // Each client message is accepted with 204. The service answers the client's OFFER with a RESULT
  // for the same reqId and an empty request object.
  EXPECT_EQ(Send(ClientMessage("OFFER", 1, kClientRequest)).status, 204);
  const json result = SessionMessage(push_->Next());
  EXPECT_EQ(result["action"], "RESULT");
  EXPECT_EQ(result["reqId"], 1);
  EXPECT_EQ(result["connRequest"], json::object());
  // For ACCEPT with reqId 2, the service sends a RESULT and then its own ACCEPT. That ACCEPT's
  // connRequest carries the client's sid as peerSid and the client's candidate port.
  EXPECT_EQ(Send(ClientMessage("ACCEPT", 2, kClientRequest)).status, 204);
  EXPECT_EQ(SessionMessage(push_->Next())["action"], "RESULT");
  const json accept = SessionMessage(push_->Next());
  EXPECT_EQ(accept["action"], "ACCEPT");
  EXPECT_EQ(accept["connRequest"]["peerSid"], 4660);
  EXPECT_EQ(accept["connRequest"]["candidate"][0]["port"], 50000);

  const Answer check = Http("GET", "/api/sessionManager/v1/remotePlaySessions",
                            {Bearer(), "X-PSN-SESSION-MANAGER-SESSION-IDS: " + session_});
  EXPECT_EQ(check.status, 200);
  // Leaving the session produces two notifications in this order: members deleted, then the
  // session deleted with its id.
  EXPECT_EQ(
      Http("DELETE", "/api/sessionManager/v1/remotePlaySessions/" + session_ + "/members/me", {Bearer(), kJsonType})
          .status,
      204);
  EXPECT_EQ(push_->Next().value("dataType", ""), "psn:sessionManager:sys:rps:members:deleted");
  const json deleted = push_->Next();
  EXPECT_EQ(deleted.value("dataType", ""), "psn:sessionManager:sys:remotePlaySession:deleted");
  EXPECT_EQ(deleted["body"]["data"]["sessionId"], session_);
  EXPECT_TRUE(Printed("psn push pong ok")) << "the client's pong carries the service's ping payload";
}

TEST_F(LocalPsnSession, RefusesSessionMessagesNotEscapedAsTheClientMust) {
  Create();
  ASSERT_EQ(Command().status, 200);
  std::string plain = kClientRequest;
  // Removes the backslash before every quote, leaving bare quotes inside the payload string.
  // spaced adds one space before ,\"peerSid, so the request text must match byte for byte.
  for (std::size_t at; (at = plain.find("\\\"")) != std::string::npos;) plain.erase(at, 1);
  std::string spaced = kClientRequest;
  spaced.insert(spaced.find(",\\\"peerSid"), " ");
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"connection request unescaped", ClientMessage("OFFER", 1, plain)},
      {"space inside the request", ClientMessage("OFFER", 1, spaced)},
      {"device id in upper case", ClientMessage("RESULT", 1, "{}", std::string(64, 'A'))},
      {"wrong platform", ClientMessage("RESULT", 1, "{}", kPs5, "PS4")},
      {"OFFER without a request", ClientMessage("OFFER", 1, "{}")},
      {"unknown action", ClientMessage("HELLO", 1, "{}")},
  };
  for (const auto& c : cases) EXPECT_EQ(Send(c.body).status, 400) << c.what;
  // The command path also refuses an upper-case console id.
  EXPECT_EQ(Command(std::string(64, 'A')).status, 400) << "the command's duid is lower case";
}

TEST_F(LocalPsnSession, Ps4WakeUpThroughTheProfileAddress) {
  Create();
  const std::vector<std::string> headers = {Bearer(), "Host: profile.example.test", "Connection: Keep-Alive", kJsonType,
                                            "User-Agent: RpNetHttpUtilImpl"};
  const Answer lookup = Http("GET", "/asm/v1/apps/me/baseUrls/userProfile", headers);
  ASSERT_EQ(lookup.status, 200) << lookup.body;
  const std::string url = json::parse(lookup.body)["url"];
  const std::string host = url.substr(8, url.find('/', 8) - 8);
  std::vector<std::string> wake = headers;
  // Index 1 of headers is the Host line, swapped here for the profile host.
  wake[1] = "Host: " + host;
  const std::string body =
      R"({"data":{"clientType":"Windows","data1":"AAECAwQFBgcICQoLDA0ODw==","data2":"EBESExQVFhcYGRobHB0eHw==",)"
      R"("roomId": 0,"protocolVer":"10.0","sessionId":")" +
      session_ + R"("},"dataTypeSuffix":"remotePlay"})";
  const std::string path = url.substr(8 + host.size()) + "/v1/users/sim-user/remoteConsole/wakeUp?platform=PS4";
  std::string no_space = body;
  // "\"roomId\":" is 9 characters, so this erase removes the space after the colon. The service
  // refuses the body without that space.
  no_space.erase(no_space.find("\"roomId\": 0") + 9, 1);
  EXPECT_EQ(Http("POST", path, wake, no_space, "https://" + host).status, 400)
      << "the space after roomId is part of it";
  // After the wake-up, the PS4 joins with its id in upper case, its key is posted, and its OFFER
  // names PS4 as the local peer platform.
  ASSERT_EQ(Http("POST", path, wake, body, "https://" + host).status, 200);
  EXPECT_EQ(push_->Next()["body"]["data"]["members"][0]["deviceUniqueId"], std::string(64, 'C'));
  EXPECT_EQ(push_->Next().value("dataType", ""), "psn:sessionManager:sys:rps:customData1:updated");
  EXPECT_EQ(SessionMessage(push_->Next())["connRequest"]["localPeerAddr"]["platform"], "PS4");
}

// Each case restarts the service with its fault via Create and issues the command. It then takes
// the next three notifications in order as joined, key and message and hands them to the check. An
// ASSERT inside a check leaves only that lambda.
TEST_F(LocalPsnSession, ConsoleFaults) {
  struct Case {
    const char* fault;
    std::function<void(LocalPsnSession&, const json& joined, const json& key, const json& message)> check;
  } cases[] = {
      {"psn-customdata1=18",
       [](LocalPsnSession&, const json&, const json& key, const json&) {
         const std::string c = key["body"]["data"]["customData1"];
         EXPECT_EQ(c.size(), 32u);
         // 18 bytes fill 24 base64 characters with no padding, which in turn become 32. 21 bytes
         // need 28 and then 40.
         EXPECT_EQ(Unbase64(Unbase64(c)).size(), 18u);
       }},
      {"psn-customdata1=21",
       [](LocalPsnSession&, const json&, const json& key, const json&) {
         const std::string c = key["body"]["data"]["customData1"];
         EXPECT_EQ(c.size(), 40u) << "21 bytes do not fit in 32 characters";
         EXPECT_EQ(Unbase64(Unbase64(c)).size(), 21u);
       }},
      {"psn-join-other",
       [](LocalPsnSession&, const json& joined, const json&, const json&) {
         EXPECT_NE(joined["body"]["data"]["members"][0]["deviceUniqueId"], std::string(64, 'A'));
       }},
      {"psn-terminate", [](LocalPsnSession&, const json&, const json&,
                           const json& message) { EXPECT_EQ(SessionMessage(message)["action"], "TERMINATE"); }},
      {"psn-offer-empty-peer-addr",
       [](LocalPsnSession&, const json&, const json&, const json& message) {
         // The empty localPeerAddr makes the body invalid JSON, so the raw payload string is
         // searched instead of going through SessionMessage.
         const std::string payload = message["body"]["data"]["sessionMessage"]["payload"];
         EXPECT_NE(payload.find("\"localPeerAddr\":,\"localHashedId\""), std::string::npos) << payload;
       }},
      {"psn-delete-other",
       [](LocalPsnSession& t, const json&, const json&, const json& message) {
         // With this fault the third notification deletes a different session, and the OFFER only
         // follows after it.
         EXPECT_EQ(message.value("dataType", ""), "psn:sessionManager:sys:remotePlaySession:deleted");
         EXPECT_NE(message["body"]["data"]["sessionId"], t.session_);
         EXPECT_EQ(SessionMessage(t.push_->Next())["action"], "OFFER");
       }},
      {"psn-offer-repeat",
       [](LocalPsnSession& t, const json&, const json&, const json& message) {
         // The client's OFFER makes the service resend an OFFER identical to the earlier
         // notification, and only then the RESULT.
         ASSERT_EQ(t.Send(ClientMessage("OFFER", 1, kClientRequest)).status, 204);
         EXPECT_EQ(t.push_->Next(), message) << "the same OFFER again";
         EXPECT_EQ(SessionMessage(t.push_->Next())["action"], "RESULT");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Create({"--fault", c.fault});
    ASSERT_EQ(Command().status, 200);
    const json joined = push_->Next(), key = push_->Next(), message = push_->Next();
    c.check(*this, joined, key, message);
  }
}

TEST_F(LocalPsnSession, SessionIdOfThirtyFiveCharacters) {
  Create({"--fault", "psn-session-id-35"});
  // Create still ran the full sign-in and creation path with this shorter id.
  EXPECT_EQ(session_.size(), 35u);
}

TEST_F(LocalPsn, PushSocketAnswersPingsUnlessTold) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "psn-no-pong");
    // Start replaces the service on each pass, and push is destroyed at the end of the pass,
    // joining its reader.
    Start(answered ? std::vector<std::string>{} : std::vector<std::string>{"--fault", "psn-no-pong"});
    SignIn();
    Push push;
    ASSERT_TRUE(push.Open(sim_->psn_push(), token_, ca_file_));
    // The ping is written before Listen, so the test thread never writes while the reader owns the
    // socket. The pong is counted once the reader starts reading.
    push.Ping();
    push.Listen();
    EXPECT_TRUE(Printed(answered ? "psn push ping answered" : "psn push ping left unanswered"));
    // The pong follows the line; a missing one is looked for a little longer.
    for (int i = 0; i < 30 && push.pongs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(push.pongs(), answered ? 1 : 0);
  }
}

// The push server's chain: fetch "CA Issuers" addresses from the presented
// certificate and see where verification stands after each hop.
struct ChainWalk {
  // presented_verifies records whether the chain verified as sent. fetches counts issuer
  // certificates downloaded, and verifies_after is the result after the walk. urls holds the URL
  // taken at each hop, including one that was not fetched.
  bool presented_verifies = false;
  int fetches = 0;
  bool verifies_after = false;
  std::vector<std::string> urls;
};

std::vector<std::string> IssuerUrls(X509* cert) {
  std::vector<std::string> out;
  // Collects the URI entries of the Authority Information Access extension whose method is CA
  // Issuers, in extension order. A certificate without the extension gives an empty list.
  auto* info = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
  for (int i = 0; info && i < sk_ACCESS_DESCRIPTION_num(info); ++i) {
    ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(info, i);
    if (OBJ_obj2nid(d->method) == NID_ad_ca_issuers && d->location->type == GEN_URI)
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d->location->d.uniformResourceIdentifier)));
  }
  AUTHORITY_INFO_ACCESS_free(info);
  return out;
}

ChainWalk Walk(const std::string& host_port, const std::string& ca_file) {
  ChainWalk walk;
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  // The context keeps Asio's default of no peer verification, so the handshake completes even when
  // the presented chain is short. Verification is done by hand below.
  beast::ssl_stream<tcp::socket> tls(ioc, ctx);
  tcp::resolver resolver(ioc);
  const std::size_t colon = host_port.rfind(':');
  net::connect(beast::get_lowest_layer(tls), resolver.resolve(host_port.substr(0, colon), host_port.substr(colon + 1)));
  tls.handshake(ssl::stream_base::client);
  // On the client side the chain starts with the leaf and is not owned here. The loop from index 1
  // therefore copies only the rest into untrusted, which owns its entries.
  STACK_OF(X509)* presented = SSL_get_peer_cert_chain(tls.native_handle());
  X509* leaf = SSL_get_peer_certificate(tls.native_handle());
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, ca_file.c_str());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (int i = 1; i < sk_X509_num(presented); ++i) sk_X509_push(untrusted, X509_dup(sk_X509_value(presented, i)));
  // Verifies the leaf against the CA file with the current untrusted set. It is rerun after each
  // fetch because untrusted grows.
  auto verifies = [&] {
    X509_STORE_CTX* v = X509_STORE_CTX_new();
    X509_STORE_CTX_init(v, store, leaf, untrusted);
    const bool ok = X509_verify_cert(v) == 1;
    X509_STORE_CTX_free(v);
    return ok;
  };
  walk.presented_verifies = verifies();
  X509* at = leaf;
  // Each hop follows only the first CA Issuers URL of the current certificate: it downloads it
  // over plain HTTP, parses it as DER, adds it to untrusted and moves to it. "aia:4" should need
  // four hops. The walk ends at no URL, a non-http URL (still recorded), an unparsable answer or
  // 10 fetches.
  while (!verifies() && walk.fetches < 10) {
    const std::vector<std::string> urls = IssuerUrls(at);
    if (urls.empty()) break;
    walk.urls.push_back(urls[0]);
    if (urls[0].rfind("http://", 0) != 0) break;
    std::string der;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, urls[0].c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &der);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    ++walk.fetches;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* issuer = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!issuer) break;
    sk_X509_push(untrusted, issuer);
    at = issuer;
  }
  walk.verifies_after = verifies();
  // untrusted frees the copies and the fetched issuers. leaf holds its own reference from
  // SSL_get_peer_certificate and is freed separately.
  sk_X509_pop_free(untrusted, X509_free);
  X509_free(leaf);
  X509_STORE_free(store);
  boost::system::error_code ignored;
  tls.shutdown(ignored);
  return walk;
}

TEST_F(LocalPsn, PushChainShapes) {
  const struct {
    const char* shape;
    bool presented_verifies;
    int fetches;
    bool verifies_after;
  } cases[] = {
      {"full", true, 0, true},      {"aia:1", false, 1, true},
      {"aia:4", false, 4, true},    {"aia:5", false, 5, true},  // one hop more than a client may take
      {"aia-ftp", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    Start({"--psn-push-chain", c.shape});
    // Each shape restarts the service with that chain and checks the walk's three results against
    // the table.
    const ChainWalk walk = Walk(sim_->psn_push(), ca_file_);
    EXPECT_EQ(walk.presented_verifies, c.presented_verifies);
    EXPECT_EQ(walk.fetches, c.fetches);
    EXPECT_EQ(walk.verifies_after, c.verifies_after);
    for (const std::string& url : walk.urls)
      EXPECT_EQ(url.rfind(std::string(c.shape) == "aia-ftp" ? "ftp://" : sim_->psn_issuers() + "/aia/", 0), 0u) << url;
  }
}

}  // namespace
