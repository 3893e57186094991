// Local stand-ins for the hosted services, started by tests:
//   DbStandin     - tools/db-standin (the realtime database, REST), node, starts in well under 1 s
//   AuthEmulator  - the official Firebase Authentication emulator (firebase-tools), ~15 s to start
// plus small helpers: a free loopback port, a temporary folder, waiting on a condition, and a
// blocking HTTP call for poking the services directly.
//
// Both services are expensive enough to share: construct them in SetUpTestSuite() and keep them
// in a static std::unique_ptr (reset in TearDownTestSuite()), or construct one per test.
// Destructors stop the whole process group and reap it; nothing is left running.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.hpp"

namespace farwick::testing {

// ---- helpers --------------------------------------------------------------------------------

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int free_loopback_port();

// A fresh folder (mkdtemp under $TMPDIR or /tmp), removed with everything in it afterwards.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "farwick-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder (parents created) and returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// Polls `condition` (every 20 ms) until it holds or the deadline passes; returns its last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

struct HttpReply {
  int status = 0;  // 0: no answer (connection failure; see error)
  std::string body;
  std::string error;
  nlohmann::json json() const;  // the body parsed; throws when it is not JSON
};

// One blocking request (libcurl easy interface, no connection reuse). `body` is sent as
// application/json when not empty or when the method is PUT/POST/PATCH.
HttpReply http_request(const std::string& method, const std::string& url, const std::string& body = {},
                       const std::vector<std::string>& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The source tree (FARWICK_SOURCE_DIR).
std::filesystem::path source_dir();

// An ID token in the form the Authentication emulator issues (unsigned JWT, "alg": "none"),
// for tests that talk to DbStandin without an emulator. `lifetime` may be negative (expired).
std::string make_emulator_id_token(const std::string& uid,
                                   std::chrono::seconds lifetime = std::chrono::hours(1));

// ---- the realtime database stand-in ---------------------------------------------------------

struct DbStandinOptions {
  bool open = false;    // --open: no auth checks
  bool verbose = false; // log each request on the stand-in's stderr (see log_path())
};

class DbStandin {
 public:
  // Starts `node <source>/tools/db-standin/server.js --port 0` and waits (20 s at most) for its
  // "listening on" line. Throws std::runtime_error (with its stderr) when it does not come up.
  explicit DbStandin(DbStandinOptions options = {});
  ~DbStandin();
  DbStandin(const DbStandin&) = delete;
  DbStandin& operator=(const DbStandin&) = delete;

  std::string url() const { return url_; }              // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  std::string host_port() const;                         // "127.0.0.1:PORT"
  std::filesystem::path log_path() const { return dir_.path() / "db-standin.log"; }

  // The test knobs (/_standin/...); each throws std::runtime_error on a failed call.
  nlohmann::json get_data();                      // the whole tree, no auth
  void put_data(const nlohmann::json& tree);      // replaces the whole tree
  nlohmann::json requests();                      // [{method, path, query, body, time_ms, conn, status, fault?}]
  void clear_requests();
  void add_fault(const nlohmann::json& fault);    // {path, method?, count?, status?, body?, delay_ms?, cut?, truncate?}
  void clear_faults();
  void reset();                                   // all of the above, and every knob below cleared, streams closed

  // From now on an ID token issued (iat) more than `seconds` ago is refused with 401 "Auth token
  // is expired", and open streams holding one get auth_revoked; nullopt lifts the limit.
  void set_token_lifetime(std::optional<int> seconds);
  // The rules shut these uids out (401 "Permission denied"; their open streams get cancel).
  void set_denied_uids(const std::vector<std::string>& uids);

  // Event streams (GET with Accept: text/event-stream).
  void cut_streams();                    // drop the connection of every open stream
  void stall_streams(int ms);            // open streams send nothing (keep-alives included) for ms
  void stall_streams_until_released();
  void release_streams();                // end the stalls; held-back events follow
  void revoke_streams();                 // auth_revoked to every open stream, then closed
  void redirect_streams(int count);      // the next `count` stream requests get 307 to another port
  void set_keepalive_ms(int ms);         // keep-alive interval (default 30 s)
  nlohmann::json bytes_sent();           // {"stream": n, "get": n, "put": n, "post": n, "patch": n, "delete": n}
  void clear_bytes_sent();
  nlohmann::json open_streams();         // [{id, path, uid, conn, opened_ms, stalled}]

  Child& process() { return *child_; }
  void stop();  // stops it now (the destructor does too)

 private:
  nlohmann::json call(const std::string& method, const std::string& knob, const std::string& body = {});

  TempDir dir_{"farwick-db-standin-"};
  std::unique_ptr<Child> child_;
  std::string url_;
  int port_ = 0;
};

// ---- the Authentication emulator ------------------------------------------------------------

struct SignIn {
  std::string id_token;
  std::string refresh_token;
  std::string local_id;
};

class AuthEmulator {
 public:
  static constexpr const char* kProjectId = "demo-farwick";
  static constexpr const char* kApiKey = "fake-api-key";

  // Starts tools/node_modules/.bin/firebase emulators:start --only auth in a temporary folder
  // (its own HOME, TMPDIR and firebase.json with free ports) and waits until it answers: about
  // 15 s of CPU, mostly compiling its API schemas. Throws std::runtime_error (with the end of
  // its log) when it does not come up in time.
  //
  // When FARWICK_TEST_AUTH_EMULATOR=127.0.0.1:PORT is set (an emulator started once for a whole
  // run, e.g. by CI), that one is used instead and left running; tests sharing it must not
  // depend on clear_accounts() being theirs alone.
  //
  // The deadline is generous on purpose: alone on this 2-core machine it is up in ~12 s, but
  // beside parallel builds (load 8-12) the same 15 s of CPU took over 60 s of wall time.
  // A test run may start one emulator for every test (see tests/CMakeLists.txt): its address is
  // then in FARWICK_TEST_AUTH_EMULATOR (host:port) or in the file FARWICK_TEST_AUTH_EMULATOR_FILE
  // names, and it is used unless `allow_shared` is false (tests that stop the emulator).
  explicit AuthEmulator(std::chrono::seconds start_deadline = std::chrono::seconds(180), bool allow_shared = true);
  ~AuthEmulator();
  AuthEmulator(const AuthEmulator&) = delete;
  AuthEmulator& operator=(const AuthEmulator&) = delete;

  std::string host_port() const;  // "127.0.0.1:PORT", the value for FIREBASE_AUTH_EMULATOR_HOST
  std::string url() const { return "http://" + host_port(); }
  int port() const { return port_; }
  std::filesystem::path log_path() const { return dir_.path() / "emulator.log"; }

  // Removes every account; does nothing on a shared emulator, where tests use unique_email().
  void clear_accounts();
  bool shared() const { return shared_; }
  // Returns the new account's localId; throws (with the emulator's error) on failure.
  std::string create_account(const std::string& email, const std::string& password);
  SignIn sign_in(const std::string& email, const std::string& password);

  // The emulator's process; only when this object started it (see FARWICK_TEST_AUTH_EMULATOR).
  bool owns_process() const { return child_ != nullptr; }
  Child& process() { return *child_; }
  void stop();

 private:
  TempDir dir_{"farwick-auth-emulator-"};
  std::unique_ptr<Child> child_;
  int port_ = 0;
  bool shared_ = false;
};

// An address no other test uses ("name-<random>@example.com"), for tests on a shared emulator.
std::string unique_email(const std::string& name);

}  // namespace farwick::testing
