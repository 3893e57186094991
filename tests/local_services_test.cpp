// Self-test of the fixtures that start the local services (tests/support/local_services.hpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "support/local_services.hpp"

namespace farwick::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Signal 0 tests for existence without sending anything, and ESRCH tells "no such process" from
// "not permitted". The pid serves as group number too, so the process must have led its own group;
// children left behind in it count as not gone.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH && live_processes_in_group(pid).empty(); }

TEST(LocalServicesHelpers, TempDirIsRemovedWithItsContents) {
  std::filesystem::path p;
  {
    TempDir dir;
    // Copied out, because the directory object is gone when the path is checked.
    p = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(p));
    // The folders `a` and `b` do not exist yet; write() has to create them.
    dir.write("a/b/c.txt", "hello");
    EXPECT_TRUE(std::filesystem::exists(p / "a" / "b" / "c.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(LocalServicesHelpers, WaitUntilHonoursItsDeadline) {
  int calls = 0;
  // True on the third call, so this passes only if the condition is tried again after a false
  // result.
  EXPECT_TRUE(wait_until([&] { return ++calls >= 3; }, 5s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_until([] { return false; }, 100ms));
  // Just the lower bound is checked: giving up early is an error, a late return is not.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(LocalServicesHelpers, FreeLoopbackPortIsClosed) {
  int port = free_loopback_port();
  EXPECT_GT(port, 0);
  auto r = http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}, 2s);
  // Status 0 together with an error text is how http_request() reports that no HTTP reply came.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
}

TEST(LocalServicesDbStandin, StartsServesAndStopsWithoutLeftovers) {
  pid_t pid = 0;
  {
    // Taken before the constructor, so the limit covers the whole start of the service.
    auto start = std::chrono::steady_clock::now();
    DbStandin db;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    pid = db.process().pid();
    EXPECT_EQ(db.url(), "http://127.0.0.1:" + std::to_string(db.port()));
    EXPECT_EQ(db.host_port(), "127.0.0.1:" + std::to_string(db.port()));

    // Each brace pair that starts with a string becomes an object member, so this stores "hello"
    // at sessions/u1/c1/title.
    db.put_data({{"sessions", {{"u1", {{"c1", {{"title", "hello"}}}}}}}});
    EXPECT_EQ(db.get_data(), json({{"sessions", {{"u1", {{"c1", {{"title", "hello"}}}}}}}}));

    // A token for u1 opens the branch below sessions/u1; the request for u2 with the same token
    // must be refused.
    const std::string token = make_emulator_id_token("u1");
    auto own = http_request("GET", db.url() + "/sessions/u1/c1/title.json?auth=" + token);
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.json(), "hello");

    auto other = http_request("GET", db.url() + "/sessions/u2.json?auth=" + token);
    EXPECT_EQ(other.status, 401);
    EXPECT_EQ(other.json(), json({{"error", "Permission denied"}}));

    // A negative lifetime makes a token that ran out ten seconds ago. It belongs to the right
    // user, so expiry alone causes the refusal.
    auto expired = http_request("GET", db.url() + "/sessions/u1.json?auth=" + make_emulator_id_token("u1", -10s));
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.json(), json({{"error", "Auth token is expired"}}));

    auto put = http_request("PUT", db.url() + "/sessions/u1/_heartbeat.json?auth=" + token, R"({".sv":"timestamp"})");
    EXPECT_EQ(put.status, 200);
    // The timestamp placeholder is replaced by the server's time, and the reply holds the stored
    // number, not the placeholder.
    EXPECT_TRUE(put.json().is_number_integer());

    auto log = db.requests();
    // The four requests made with a token, refused ones included. put_data() and get_data() leave
    // no entry, so the PUT is at index 3.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], "/sessions/u1/c1/title.json");
    EXPECT_EQ(log[0]["query"]["auth"], token);
    EXPECT_EQ(log[3]["method"], "PUT");
    EXPECT_EQ(log[3]["body"], R"({".sv":"timestamp"})");
    db.clear_requests();
    EXPECT_EQ(db.requests(), json::array());

    // Good for two matching requests: the first GET gets 503, the PUT goes through without using
    // up the count, the second GET gets 503 and the third 200.
    db.add_fault({{"path", "/sessions/u1"}, {"method", "GET"}, {"status", 503}, {"count", 2}});
    EXPECT_EQ(http_request("GET", db.url() + "/sessions/u1.json?auth=" + token).status, 503);
    EXPECT_EQ(http_request("PUT", db.url() + "/sessions/u1/x.json?auth=" + token, "1").status, 200);
    EXPECT_EQ(http_request("GET", db.url() + "/sessions/u1.json?auth=" + token).status, 503);
    EXPECT_EQ(http_request("GET", db.url() + "/sessions/u1.json?auth=" + token).status, 200);

    db.add_fault({{"path", "/sessions/u1"}, {"count", -1}, {"cut", true}});
    auto cut = http_request("GET", db.url() + "/sessions/u1.json?auth=" + token);
    // A cut connection has to surface as a transport error, not as a reply with some status.
    EXPECT_FALSE(cut.error.empty());
    // This fault is lifted by hand; the GET after it shows that the service itself survived the
    // cut.
    db.clear_faults();
    EXPECT_EQ(http_request("GET", db.url() + "/sessions/u1.json?auth=" + token).status, 200);

    // Clears the data and the request log together, which the shared suite below relies on.
    db.reset();
    EXPECT_TRUE(db.get_data().is_null());
    EXPECT_EQ(db.requests(), json::array());
  }
  EXPECT_TRUE(gone(pid)) << "db-standin (pid " << pid << ") is still running";
}

TEST(LocalServicesDbStandin, OpenModeSkipsAuth) {
  DbStandin db({.open = true});
  // No token in the address: in this mode the write must succeed all the same.
  auto r = http_request("PUT", db.url() + "/anything/here.json", R"({"a":1})");
  EXPECT_EQ(r.status, 200);
  // The parts of the path become nested keys, and the `.json` ending is dropped.
  EXPECT_EQ(db.get_data(), json({{"anything", {{"here", {{"a", 1}}}}}}));
}

TEST(LocalServicesDbStandin, ExplicitStopEndsTheProcess) {
  DbStandin db;
  // Read before stop(), while the process is certain to exist.
  pid_t pid = db.process().pid();
  db.stop();
  EXPECT_TRUE(gone(pid));
  db.stop();  // a second stop (and the destructor) is harmless
}

// One stand-in shared by a whole suite, as most daemon tests will use it.
class LocalServicesSharedDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = std::make_unique<DbStandin>(); }
  static void TearDownTestSuite() { db_.reset(); }
  // Clearing before each test, not after, means that what a failed test leaves behind cannot reach
  // the next one.
  void SetUp() override { db_->reset(); }
  static std::unique_ptr<DbStandin> db_;
};
// The static member is not inline, so it needs this definition outside the class.
std::unique_ptr<DbStandin> LocalServicesSharedDb::db_;

TEST_F(LocalServicesSharedDb, FirstTestWrites) {
  db_->put_data({{"sessions", {{"u1", {{"n", 1}}}}}});
  auto token = make_emulator_id_token("u1");
  auto r = http_request("POST", db_->url() + "/sessions/u1/messages.json?auth=" + token, R"({"text":"hi"})");
  ASSERT_EQ(r.status, 200);
  // A POST stores the value under a key the server makes up, and returns that key as `name`.
  const std::string key = r.json().at("name");
  // Firebase's generated keys are 20 characters long.
  EXPECT_EQ(key.size(), 20u);
  EXPECT_EQ(db_->get_data()["sessions"]["u1"]["messages"][key]["text"], "hi");
}

TEST_F(LocalServicesSharedDb, SecondTestStartsClean) {
  // Passes alone as well as after the writing test, because SetUp() has emptied both data and log.
  EXPECT_TRUE(db_->get_data().is_null());
  EXPECT_EQ(db_->requests(), json::array());
}

// The official emulator takes ~15 s of CPU to start, so one test covers its whole life.
TEST(LocalServicesAuthEmulator, SignsUpSignsInAndStopsWithoutLeftovers) {
  pid_t pid = 0;
  {
    AuthEmulator auth(std::chrono::seconds(180), /*allow_shared=*/false);  // it clears all accounts
    // The pid stays 0 when the emulator is not this object's own process, and the check at the end
    // is then skipped.
    if (auth.owns_process()) pid = auth.process().pid();
    EXPECT_EQ(auth.host_port(), "127.0.0.1:" + std::to_string(auth.port()));

    auth.clear_accounts();
    const std::string uid = auth.create_account("ada@example.com", "secret-pass");
    EXPECT_FALSE(uid.empty());
    SignIn s = auth.sign_in("ada@example.com", "secret-pass");
    // Signing in must lead to the same account that was created, not just to some valid token.
    EXPECT_EQ(s.local_id, uid);
    EXPECT_FALSE(s.refresh_token.empty());
    ASSERT_FALSE(s.id_token.empty());
    EXPECT_EQ(s.id_token.back(), '.');  // unsigned JWT: empty signature

    // The helpers turn a refusal into an exception, so no test can carry on with empty tokens.
    EXPECT_THROW(auth.sign_in("ada@example.com", "wrong-pass"), std::runtime_error);
    EXPECT_THROW(auth.create_account("ada@example.com", "secret-pass"), std::runtime_error);  // EMAIL_EXISTS

    // The emulator's tokens open the user's own branch of the stand-in and nothing else.
    DbStandin db;
    // The uid in the path must be the one inside the token, which ties the two services together:
    // one issues it, the other checks it.
    auto own = http_request("PUT", db.url() + "/sessions/" + uid + "/_heartbeat.json?auth=" + s.id_token, "1");
    EXPECT_EQ(own.status, 200) << own.body;
    auto other = http_request("GET", db.url() + "/sessions/someone-else.json?auth=" + s.id_token);
    EXPECT_EQ(other.status, 401);

    auth.clear_accounts();
    // The password is the right one, so this failure shows that the account itself is gone.
    EXPECT_THROW(auth.sign_in("ada@example.com", "secret-pass"), std::runtime_error);
  }
  if (pid != 0) {
    EXPECT_TRUE(gone(pid)) << "the emulator (group " << pid << ") is still running";
  }
}

}  // namespace
}  // namespace farwick::testing
