// The DbStandin wrappers for the token lifetime and event stream knobs, against the real
// stand-in. A stream is read on a thread with a blocking request that returns when the stand-in
// ends it.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "support/local_services.hpp"

namespace farwick::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DbStandinKnobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = std::make_unique<DbStandin>(); }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { db_->reset(); }

  static std::string address(const std::string& path, const std::string& token) {
    return db_->url() + path + ".json?auth=" + token;
  }
  // Opens a stream on a thread; the future is ready once the stand-in ends the answer.
  static std::future<HttpReply> listen(const std::string& path, const std::string& token) {
    return std::async(std::launch::async, [url = address(path, token)] {
      return http_request("GET", url, {}, {"Accept: text/event-stream"}, 60s);
    });
  }
  static bool streams_open(std::size_t n) {
    return wait_until([&] { return db_->open_streams().size() == n; }, 20s);
  }

  static std::unique_ptr<DbStandin> db_;
};
std::unique_ptr<DbStandin> DbStandinKnobs::db_;

TEST_F(DbStandinKnobs, TokenLifetimeRefusesOldTokensAndRevokesTheirStreams) {
  const std::string token = make_emulator_id_token("u1");
  auto stream = listen("/sessions/u1", token);
  ASSERT_TRUE(streams_open(1));

  // Any token issued before now is too old for a lifetime of 0 s (once the second has moved on).
  db_->set_token_lifetime(0);
  HttpReply refused;
  EXPECT_TRUE(wait_until([&] { return (refused = http_request("GET", address("/sessions/u1", token))).status == 401; }, 10s));
  EXPECT_EQ(refused.json(), json({{"error", "Auth token is expired"}}));
  ASSERT_EQ(stream.wait_for(20s), std::future_status::ready);
  auto ended = stream.get();
  EXPECT_EQ(ended.status, 200);
  EXPECT_NE(ended.body.find("event: auth_revoked\ndata: \"credential is no longer valid\"\n\n"), std::string::npos) << ended.body;

  db_->set_token_lifetime(std::nullopt);
  EXPECT_EQ(http_request("GET", address("/sessions/u1", token)).status, 200);
  db_->set_token_lifetime(0);
  db_->reset();  // clears it too
  EXPECT_EQ(http_request("GET", address("/sessions/u1", token)).status, 200);
}

TEST_F(DbStandinKnobs, StreamKnobsReachTheOpenStreams) {
  const std::string token = make_emulator_id_token("u1");
  db_->put_data({{"sessions", {{"u1", {{"v", 1}}}}}});
  db_->set_keepalive_ms(20);
  db_->clear_bytes_sent();
  auto stream = listen("/sessions/u1", token);
  ASSERT_TRUE(streams_open(1));
  auto open = db_->open_streams();
  EXPECT_EQ(open[0]["path"], "/sessions/u1");
  EXPECT_EQ(open[0]["uid"], "u1");

  db_->stall_streams_until_released();
  EXPECT_TRUE(db_->open_streams()[0]["stalled"].get<bool>());
  db_->release_streams();
  EXPECT_FALSE(db_->open_streams()[0]["stalled"].get<bool>());
  db_->stall_streams(50);
  EXPECT_TRUE(wait_until([] { return !db_->open_streams()[0]["stalled"].get<bool>(); }, 10s));

  // Wait for a few keep-alives to be sent (each is 29 bytes on the wire, plus chunk framing).
  const auto first = db_->bytes_sent()["stream"].get<int>();
  EXPECT_TRUE(wait_until([&] { return db_->bytes_sent()["stream"].get<int>() > first + 100; }, 20s));
  db_->revoke_streams();
  ASSERT_EQ(stream.wait_for(20s), std::future_status::ready);
  auto body = stream.get().body;
  EXPECT_EQ(body.rfind("event: put\ndata: {\"path\":\"/\",\"data\":{\"v\":1}}\n\n", 0), 0u) << body;
  EXPECT_NE(body.find("event: keep-alive\ndata: null\n\n"), std::string::npos);
  EXPECT_NE(body.find("event: auth_revoked\n"), std::string::npos);

  // cut: the answer ends without its last chunk, which the client sees as an error.
  auto cut = listen("/sessions/u1", token);
  ASSERT_TRUE(streams_open(1));
  db_->cut_streams();
  ASSERT_EQ(cut.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(cut.get().error.empty());
  EXPECT_TRUE(streams_open(0));

  db_->redirect_streams(1);
  auto redirected = http_request("GET", address("/sessions/u1", token), {}, {"Accept: text/event-stream"});
  EXPECT_EQ(redirected.status, 307);
  auto bytes = db_->bytes_sent();
  for (const char* kind : {"stream", "get", "put", "post", "patch", "delete"}) EXPECT_TRUE(bytes.contains(kind)) << kind;
  EXPECT_GT(bytes["stream"].get<int>(), 0);
  db_->clear_bytes_sent();
  EXPECT_EQ(db_->bytes_sent()["stream"], 0);
}

}  // namespace
}  // namespace farwick::testing
