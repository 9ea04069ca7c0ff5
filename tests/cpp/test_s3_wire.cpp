// The S3 client against a scripted loopback HTTP server: what goes on the wire (paths,
// conditional and signing headers, bodies, one reused connection) and how every kind of answer
// comes back (kinds, display texts, transport failures, no secrets in any text).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "s3/client.hpp"
#include "s3/config.hpp"
#include "s3/sigv4.hpp"

namespace nimbrook_core::s3 {
namespace {

// An HTTP/1.1 server on 127.0.0.1 that answers each request with the next scripted reply, keeps
// connections open, and records what it received. "{AUTH}" and "{TOKEN}" in a reply body are
// replaced by the request's Authorization and x-amz-security-token headers.
class ScriptedServer {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::vector<Header> headers;
    std::string body;
    // Announce body.size() + 90 bytes, send the body, then close the connection.
    bool truncate = false;
  };
  struct Received {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::vector<std::string> header_order;       // lower-case names as they came
    std::string body;
    int connection = 0;
  };

  explicit ScriptedServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) close(c.fd);
    close(listen_fd_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  struct Conn {
    int fd;
    int id;
    std::string buffer;
  };

  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept(listen_fd_, nullptr, nullptr);
        std::lock_guard lock(mu_);
        conns_.push_back({fd, ++accepted_, {}});
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        Conn& c = conns_[i - 1];
        char buf[65536];
        const ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
        c.buffer.append(buf, static_cast<std::size_t>(n));
        while (c.fd >= 0 && answer_one(c)) {
        }
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
    }
  }

  // Answers the first complete request in c.buffer; false if there is none yet.
  bool answer_one(Conn& c) {
    const std::size_t head_end = c.buffer.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    Received r;
    r.connection = c.id;
    std::string_view head(c.buffer.data(), head_end);
    const std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    r.method = std::string(request_line.substr(0, request_line.find(' ')));
    const std::size_t target_start = request_line.find(' ') + 1;
    r.target =
        std::string(request_line.substr(target_start, request_line.rfind(' ') - target_start));
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      const std::size_t eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
      const std::size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers[name] = std::string(value);
      r.header_order.push_back(name);
    }
    const std::size_t length =
        r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    if (c.buffer.size() < head_end + 4 + length) return false;
    r.body = c.buffer.substr(head_end + 4, length);
    c.buffer.erase(0, head_end + 4 + length);

    Reply reply;
    {
      std::lock_guard lock(mu_);
      if (next_ < replies_.size()) {
        reply = replies_[next_++];
      } else {
        reply = Reply{500, "Unscripted", {}, "", false};
      }
    }
    for (auto [placeholder, header] :
         {std::pair<std::string_view, const char*>{"{AUTH}", "authorization"},
          std::pair<std::string_view, const char*>{"{TOKEN}", "x-amz-security-token"}}) {
      const std::size_t at = reply.body.find(placeholder);
      if (at != std::string::npos) reply.body.replace(at, placeholder.size(), r.headers[header]);
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const Header& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
    const std::size_t announced = reply.body.size() + (reply.truncate ? 90 : 0);
    out += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
    if (r.method != "HEAD") out += reply.body;
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(r));
    }
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = write(c.fd, out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (reply.truncate) {
      close(c.fd);
      c.fd = -1;
    }
    return true;
  }

  std::vector<Reply> replies_;
  std::size_t next_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::vector<Received> received_;
  int accepted_ = 0;
};

constexpr const char* kKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kToken = "IQoJb3JpZ2luX2VjEXAMPLEsessionTOKEN/////AAAA==";

std::unique_ptr<Client> make_client(const std::string& endpoint, bool with_credentials,
                                    bool with_token = false) {
  std::map<std::string, std::string> vars = {
      {"AWS_ENDPOINT", endpoint}, {"AWS_ALLOW_HTTP", "true"}, {"AWS_REGION", "eu-central-1"}};
  if (with_credentials) {
    vars["AWS_ACCESS_KEY_ID"] = kKeyId;
    vars["AWS_SECRET_ACCESS_KEY"] = kSecret;
  }
  if (with_token) vars["AWS_SESSION_TOKEN"] = kToken;
  auto config = config_from_lookup("bkt", [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  EXPECT_TRUE(config.has_value());
  auto client = Client::create(std::move(*config));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

std::string_view auth_field(std::string_view authorization, std::string_view field) {
  const std::size_t at = authorization.find(field);
  if (at == std::string_view::npos) return {};
  std::string_view rest = authorization.substr(at + field.size());
  return rest.substr(0, rest.find(','));
}

// Recomputes the signature from what the server received: proves that the headers and path
// that were signed are the ones that arrived.
void expect_valid_signature(const ScriptedServer::Received& r, const Credentials& creds) {
  const std::string& auth = r.headers.at("authorization");
  std::vector<Header> signed_headers;
  std::string_view names = auth_field(auth, "SignedHeaders=");
  while (!names.empty()) {
    const std::string name(names.substr(0, names.find(';')));
    names = names.find(';') == std::string_view::npos ? "" : names.substr(names.find(';') + 1);
    ASSERT_TRUE(r.headers.count(name)) << "signed header not received: " << name;
    signed_headers.push_back({name, r.headers.at(name)});
  }
  const std::string& date = r.headers.at("x-amz-date");
  const Signature expected =
      sign(SigningInput{r.method, r.target, {}, signed_headers, sha256_hex(r.body)}, creds,
           "eu-central-1", "s3", date);
  EXPECT_EQ(auth, expected.authorization);
  EXPECT_EQ(r.headers.at("x-amz-content-sha256"), sha256_hex(r.body));
}

TEST(S3Wire, SignedConditionalPutsSendWhatTheySign) {
  ScriptedServer server(
      {{200, "OK", {{"ETag", "\"e1\""}}, "", false},
       {200, "OK", {{"ETag", "\"e2\""}}, "", false},
       {200, "OK", {{"ETag", "\"e3\""}}, "", false}});
  auto client = make_client(server.endpoint(), true, true);
  const std::string body("binary\0body \xFF", 13);
  ASSERT_TRUE(client->put("dir/a b+c", body, PutMode::Create).has_value());
  ASSERT_TRUE(client->put("dir/a b+c", "v2", PutMode::Update, "\"e1\"").has_value());
  // A caller that already hashed the body hands its digest over; the request is the same.
  ASSERT_TRUE(
      client->put("dir/a b+c", body, PutMode::Create, std::nullopt, sha256_hex(body)).has_value());

  const auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  const Credentials creds{kKeyId, kSecret, kToken};
  for (const auto& r : received) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/bkt/dir/a%20b%2Bc");
    EXPECT_EQ(r.headers.at("host"), server.endpoint().substr(7));
    EXPECT_EQ(r.headers.at("x-amz-security-token"), kToken);
    EXPECT_EQ(r.headers.count("expect"), 0u);
    EXPECT_EQ(r.headers.count("content-type"), 0u);
    EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
    expect_valid_signature(r, creds);
  }
  EXPECT_EQ(received[0].body, body);
  EXPECT_EQ(received[0].headers.at("if-none-match"), "*");
  EXPECT_EQ(received[0].headers.count("if-match"), 0u);
  EXPECT_EQ(received[1].body, "v2");
  EXPECT_EQ(received[1].headers.at("if-match"), "\"e1\"");
  EXPECT_EQ(received[1].headers.count("if-none-match"), 0u);
  EXPECT_EQ(received[2].body, body);
  EXPECT_EQ(received[2].headers.at("if-none-match"), "*");
  EXPECT_NE(auth_field(received[1].headers.at("authorization"), "SignedHeaders=").find("if-match"),
            std::string_view::npos);
}

TEST(S3Wire, AnonymousRequestsCarryNoSigningHeaders) {
  ScriptedServer server({{200, "OK", {}, "x", false}});
  auto client = make_client(server.endpoint(), false);
  ASSERT_TRUE(client->get("k").has_value());
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  for (const std::string& name : received[0].header_order) {
    SCOPED_TRACE(name);
    EXPECT_NE(name, "authorization");
    EXPECT_FALSE(name.starts_with("x-amz-"));
  }
}

TEST(S3Wire, KeysReachTheServerUnnormalised) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/../b/./c", "/bkt/a/../b/./c"},
      {"//lead//x/", "/bkt///lead//x/"},
      {"caf\xC3\xA9 ~*?#%", "/bkt/caf%C3%A9%20~%2A%3F%23%25"},
  };
  std::vector<ScriptedServer::Reply> replies(cases.size());
  ScriptedServer server(replies);
  auto client = make_client(server.endpoint(), true);
  for (const auto& [key, target] : cases) ASSERT_TRUE(client->head(key).has_value()) << key;
  const auto received = server.received();
  ASSERT_EQ(received.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(received[i].target, cases[i].second);
    expect_valid_signature(received[i], Credentials{kKeyId, kSecret, std::nullopt});
  }
}

TEST(S3Wire, RequestsShareOneConnection) {
  ScriptedServer server({{200, "OK", {}, "", false},
                         {200, "OK", {}, "abc", false},
                         {200, "OK", {}, "", false},
                         {404, "Not Found", {}, "", false}});
  auto client = make_client(server.endpoint(), true);
  ASSERT_TRUE(client->put("k", "abc", PutMode::Create).has_value());
  ASSERT_TRUE(client->get("k").has_value());
  ASSERT_TRUE(client->head("k").has_value());
  ASSERT_FALSE(client->head("gone").has_value());
  EXPECT_EQ(server.received().size(), 4u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(S3Wire, GetReturnsBodyEntityTagAndVersion) {
  const std::string body("\0\x01zero-bytes\r\n\r\nand more", 24);
  ScriptedServer server(
      {{200, "OK", {{"ETag", "\"abc123\""}, {"x-amz-version-id", "v-7"}}, body, false},
       {200, "OK", {}, "", false}});
  auto client = make_client(server.endpoint(), true);
  auto object = client->get("k");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->bytes, body);
  EXPECT_EQ(object->etag, "\"abc123\"");
  EXPECT_EQ(object->version, "v-7");

  auto bare = client->get("k");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->bytes, "");
  EXPECT_EQ(bare->etag, std::nullopt);
  EXPECT_EQ(bare->version, std::nullopt);
}

std::string xml_error(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
         message + "</Message><RequestId>R1</RequestId></Error>";
}

struct AnswerCase {
  const char* name;
  Operation op;
  ScriptedServer::Reply reply;
  ErrorKind kind;
  std::string display;  // "{url}" stands for the request URL
};

TEST(S3Wire, ErrorAnswersBecomeKindsAndTexts) {
  const std::vector<AnswerCase> cases = {
      {"missing key",
       Operation::Get,
       {404, "Not Found", {}, xml_error("NoSuchKey", "The specified key does not exist."), false},
       ErrorKind::NotFound,
       "Object at location k not found: GET {url}: HTTP status 404 Not Found: NoSuchKey: The "
       "specified key does not exist."},
      {"missing bucket",
       Operation::Get,
       {404,
        "Not Found",
        {},
        xml_error("NoSuchBucket", "The specified bucket does not exist"),
        false},
       ErrorKind::Other,
       "Generic S3 error: GET {url}: HTTP status 404 Not Found: NoSuchBucket: The specified "
       "bucket does not exist"},
      {"head of a missing key",
       Operation::Head,
       {404, "Not Found", {}, "", false},
       ErrorKind::NotFound,
       "Object at location k not found: HEAD {url}: HTTP status 404 Not Found"},
      {"create finds an object",
       Operation::PutCreate,
       {412,
        "Precondition Failed",
        {},
        xml_error("PreconditionFailed",
                  "At least one of the pre-conditions you specified did "
                  "not hold"),
        false},
       ErrorKind::AlreadyExists,
       "Object at location k already exists: PUT {url}: HTTP status 412 Precondition Failed: "
       "PreconditionFailed: At least one of the pre-conditions you specified did not hold"},
      {"update races another writer",
       Operation::PutUpdate,
       {409,
        "Conflict",
        {},
        xml_error("ConditionalRequestConflict", "A conflicting operation occurred."),
        false},
       ErrorKind::PreconditionFailed,
       "Request precondition failure for path k: PUT {url}: HTTP status 409 Conflict: "
       "ConditionalRequestConflict: A conflicting operation occurred."},
      {"forbidden",
       Operation::Head,
       {403, "Forbidden", {}, "", false},
       ErrorKind::Other,
       "The operation lacked the necessary privileges to complete for path k: HEAD {url}: HTTP "
       "status 403 Forbidden"},
      {"unauthenticated",
       Operation::Get,
       {401, "Unauthorized", {}, xml_error("Unauthorized", "Bad &lt;token&gt;"), false},
       ErrorKind::Other,
       "The operation lacked valid authentication credentials for path k: GET {url}: HTTP status "
       "401 Unauthorized: Unauthorized: Bad <token>"},
      {"proxy page",
       Operation::PutCreate,
       {502, "Bad Gateway", {}, "<html><body>Bad Gateway</body></html>", false},
       ErrorKind::Other,
       "Generic S3 error: PUT {url}: HTTP status 502 Bad Gateway"},
      {"redirect is not followed",
       Operation::Get,
       {301,
        "Moved Permanently",
        {{"Location", "http://elsewhere.invalid/bkt/k"}},
        xml_error("PermanentRedirect", "Use the specified endpoint."),
        false},
       ErrorKind::Other,
       "Generic S3 error: GET {url}: HTTP status 301 Moved Permanently: PermanentRedirect: Use "
       "the specified endpoint."},
      {"body cut short",
       Operation::Get,
       {200, "OK", {}, "0123456789", true},
       ErrorKind::Other,
       "Generic S3 error: GET {url}: transfer closed with 90 bytes remaining to read"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.reply});
    auto client = make_client(server.endpoint(), true);
    std::optional<ClientError> error;
    switch (c.op) {
      case Operation::Get:
        if (auto r = client->get("k"); !r) error = r.error();
        break;
      case Operation::Head:
        if (auto r = client->head("k"); !r) error = r.error();
        break;
      case Operation::PutCreate:
        if (auto r = client->put("k", "x", PutMode::Create); !r) error = r.error();
        break;
      case Operation::PutUpdate:
        if (auto r = client->put("k", "x", PutMode::Update, "\"e\""); !r) error = r.error();
        break;
    }
    ASSERT_TRUE(error.has_value());
    std::string display = c.display;
    display.replace(display.find("{url}"), 5, server.endpoint() + "/bkt/k");
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_EQ(error->display, display);
  }
}

TEST(S3Wire, UnreachableEndpointGivesCurlsWords) {
  // A port that was just free: nothing listens there.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto client = make_client(endpoint, true);
  auto result = client->get("some/key");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::Other);
  EXPECT_TRUE(result.error().display.starts_with("Generic S3 error: GET " + endpoint +
                                                 "/bkt/some/key: Failed to connect to 127.0.0.1 "
                                                 "port "))
      << result.error().display;
  EXPECT_TRUE(result.error().display.ends_with("Couldn't connect to server"));
}

TEST(S3Wire, RefusedLocallyWithoutARequest) {
  ScriptedServer server({});
  auto client = make_client(server.endpoint(), true);

  auto empty_key = client->get("");
  ASSERT_FALSE(empty_key.has_value());
  EXPECT_EQ(empty_key.error().kind, ErrorKind::Other);
  EXPECT_EQ(empty_key.error().display,
            "Encountered object with invalid path: the object key is empty");

  for (const std::optional<std::string>& etag :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("\"e\"\r\nX-Injected: 1")}) {
    auto update = client->put("k", "x", PutMode::Update, etag);
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().kind, ErrorKind::Other);
    EXPECT_EQ(update.error().display,
              "Generic S3 error: conditional update of k needs the entity tag of the object it "
              "replaces");
  }
  EXPECT_EQ(server.received().size(), 0u);
}

// A service may echo what it was sent; no credential, token or signature may reach the text.
TEST(S3Wire, ErrorTextsCarryNoSecrets) {
  ScriptedServer server(
      {{400, "Bad Request", {}, xml_error("InvalidRequest", "you sent {AUTH} with {TOKEN}"), false},
       {403, "Forbidden", {}, xml_error("SignatureDoesNotMatch", "got {AUTH}"), false}});
  auto client = make_client(server.endpoint(), true, true);
  std::vector<std::string> displays;
  if (auto r = client->get("k"); !r) displays.push_back(r.error().display);
  if (auto r = client->put("k", "x", PutMode::Create); !r) displays.push_back(r.error().display);
  ASSERT_EQ(displays.size(), 2u);

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  for (std::size_t i = 0; i < displays.size(); ++i) {
    SCOPED_TRACE(displays[i]);
    const std::string signature(auth_field(received[i].headers.at("authorization"), "Signature="));
    ASSERT_EQ(signature.size(), 64u);
    for (const std::string& secret :
         {std::string(kSecret), std::string(kToken), std::string(kKeyId), signature}) {
      EXPECT_EQ(displays[i].find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(displays[i].find("Credential=***/"), std::string::npos);
  }
}

}  // namespace
}  // namespace nimbrook_core::s3
