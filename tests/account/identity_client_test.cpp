// The identity service client and the HTTP layer under it, against a scripted server on loopback:
// request forms, reply decoding, and the failure texts (never showing the key).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/identity_client.hpp"
#include "platform/http_client.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_http_server.hpp"

namespace farwick {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedReply;

ScriptedReply closing_reply() {
  ScriptedReply r;
  r.close_at_once = true;
  return r;
}
ScriptedReply hanging_reply() {
  ScriptedReply r;
  r.hang = true;
  return r;
}

class IdentityClient : public ::testing::Test {
 protected:
  void point_at(const ScriptedHttpServer& s) {
    ::setenv("FIREBASE_AUTH_EMULATOR_HOST", ("127.0.0.1:" + std::to_string(s.port())).c_str(), 1);
  }
  ~IdentityClient() override { ::unsetenv("FIREBASE_AUTH_EMULATOR_HOST"); }

  Result<AuthResponse> sign_in(std::string key = "secret-key") {
    return *testing::run_task<Result<AuthResponse>>(
        [&] { return sign_in_with_password(key, "Ann@Example.com ", "pa\"ss"); });
  }
  Result<RefreshResponse> refresh() {
    return *testing::run_task<Result<RefreshResponse>>([&] { return refresh_auth_token("secret-key", "rt-1"); });
  }
};

TEST_F(IdentityClient, SignInRequestForm) {
  ScriptedHttpServer server([](auto&) {
    return ScriptedReply{200, R"({"idToken":"id","localId":"uid","refreshToken":"rt","registered":true,"x":{}})"};
  });
  point_at(server);
  auto r = sign_in();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->id_token, "id");
  EXPECT_EQ(r->local_id, "uid");
  EXPECT_EQ(r->refresh_token, "rt");
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=secret-key");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"email":"Ann@Example.com ","password":"pa\"ss","returnSecureToken":true})");
}

TEST_F(IdentityClient, SignUpAndRefreshPaths) {
  ScriptedHttpServer server([](const testing::ReceivedRequest& r) {
    if (r.target.find("/securetoken.googleapis.com/v1/token") == 0) {
      return ScriptedReply{200, R"({"id_token":"i2","refresh_token":"r2","user_id":"u2","expires_in":"3600"})"};
    }
    return ScriptedReply{200, R"({"idToken":"id","localId":"uid","refreshToken":"rt"})"};
  });
  point_at(server);
  auto up = *testing::run_task<Result<AuthResponse>>([] { return sign_up("k", "e", "p"); });
  ASSERT_TRUE(up.ok());
  auto rf = refresh();
  ASSERT_TRUE(rf.ok()) << rf.error();
  EXPECT_EQ(rf->id_token, "i2");
  EXPECT_EQ(rf->refresh_token, "r2");
  EXPECT_EQ(rf->user_id, "u2");
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].target, "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k");
  EXPECT_EQ(reqs[0].body, R"({"email":"e","password":"p","returnSecureToken":true})");
  EXPECT_EQ(reqs[1].target, "/securetoken.googleapis.com/v1/token?key=secret-key");
  EXPECT_EQ(reqs[1].body, R"({"grant_type":"refresh_token","refresh_token":"rt-1"})");
}

TEST_F(IdentityClient, SignInRepliesAndTheirTexts) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"refusal with extra keys", {400, R"({"error":{"code":400,"message":"INVALID_PASSWORD","errors":[{"x":1}]}})"},
       "INVALID_PASSWORD"},
      {"refusal with detail", {400, R"({"error":{"code":400,"message":"WEAK_PASSWORD : Password should be at least 6 characters"}})"},
       "WEAK_PASSWORD : Password should be at least 6 characters"},
      {"HTML error page", {502, "<html><body>Bad gateway</body></html>", "text/html"}, "error decoding response body"},
      {"error without message", {403, R"({"error":{"code":403}})"}, "error decoding response body"},
      {"2xx lacking localId", {200, R"({"idToken":"id","refreshToken":"rt"})"}, "error decoding response body"},
      {"2xx with number localId", {200, R"({"idToken":"id","localId":5,"refreshToken":"rt"})"},
       "error decoding response body"},
      {"2xx not JSON", {200, "ok"}, "error decoding response body"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](auto&) { return c.reply; });
    point_at(server);
    auto r = sign_in();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(IdentityClient, RefreshFailuresAreRefreshTokenExpired) {
  for (int status : {400, 401, 403, 500}) {
    ScriptedHttpServer server([&](auto&) {
      return ScriptedReply{status, R"({"error":{"message":"TOKEN_EXPIRED"}})"};
    });
    point_at(server);
    auto r = refresh();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Refresh token expired") << status;
  }
  ScriptedHttpServer missing([](auto&) { return ScriptedReply{200, R"({"id_token":"i","refresh_token":"r"})"}; });
  point_at(missing);
  EXPECT_EQ(refresh().error(), "error decoding response body");
}

TEST_F(IdentityClient, TransportFailuresNeverShowTheQuery) {
  // Nothing listening.
  const int port = testing::closed_loopback_port();
  ::setenv("FIREBASE_AUTH_EMULATOR_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  auto r = sign_in();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                           "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword)");
  EXPECT_EQ(r.error().find("secret-key"), std::string::npos);
  // The connection closed before any status arrived.
  ScriptedHttpServer closer([](auto&) { return closing_reply(); });
  point_at(closer);
  auto c = refresh();
  EXPECT_EQ(c.error(), "error sending request for url (" + closer.url() + "/securetoken.googleapis.com/v1/token)");
}

TEST(HttpClient, TimeLimitEndsAReplyThatNeverComes) {
  ScriptedHttpServer server([](auto&) { return hanging_reply(); });
  auto r = *testing::run_task<Result<HttpResponse>>([&]() -> Task<Result<HttpResponse>> {
    HttpClient client(co_await asio::this_coro::executor, HttpLimits{std::chrono::seconds(2), std::chrono::seconds(1)});
    co_return co_await client.get(server.url() + "/slow.json?auth=tok");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "error sending request for url (" + server.url() + "/slow.json)");
}

TEST(HttpClient, BodyCutShortIsABodyErrorAfterTheStatus) {
  ScriptedHttpServer server([](auto&) {
    ScriptedReply r{200, std::string(4000, 'x')};
    r.cut_body = true;
    return r;
  });
  auto r = *testing::run_task<Result<HttpResponse>>([&]() -> Task<Result<HttpResponse>> {
    HttpClient client(co_await asio::this_coro::executor);
    co_return co_await client.get(server.url() + "/cut.json?auth=tok");
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error.has_value());
  EXPECT_EQ(r->body_error->find("tok"), std::string::npos);
}

TEST(HttpClient, OneClientReusesItsConnection) {
  ScriptedHttpServer server([](auto&) { return ScriptedReply{200, "null"}; });
  testing::run_void_task([&]() -> Task<> {
    HttpClient client(co_await asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) {
      auto r = co_await client.put_json(server.url() + "/a.json", "\"x\"");
      EXPECT_TRUE(r.ok());
    }
  });
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests()[0].method, "PUT");
}

TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(url_without_query("https://h/p.json?auth=abc#f"), "https://h/p.json");
}

}  // namespace
}  // namespace farwick
