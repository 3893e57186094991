/*
 * Gives tests local backends and the small tools to drive them. All HTTP traffic goes through
 * http_request, which reports failures in its reply; the DbStandin controls and the AuthEmulator
 * account methods turn any status but 200 into an exception. DbStandin starts a Node script on
 * port 0 and learns the real port from its stdout, whereas AuthEmulator picks its ports beforehand
 * and polls until the server answers. Both own their process through a Child and quote its log
 * when start-up fails. An AuthEmulator may instead attach to a shared instance, which it neither
 * stops nor empties.
 */
#include "support/local_services.hpp"
#include <atomic>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace farwick::testing {
namespace {

// Meant for error messages: a file that cannot be opened gives an empty string instead of an
// exception. With the default limit, a 5000-byte file comes back as "..." and its last 4000 bytes.
std::string tail_of_file(const std::filesystem::path& p, std::size_t max = 4000) {
  std::ifstream f(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (text.size() > max) text = "..." + text.substr(text.size() - max);
  return text;
}

// Encodes without '=' padding, as JWT parts require. Each three bytes become four characters, and
// a rest of one or two bytes becomes two or three: "Man" gives "TWFu", "Ma" gives "TWE" and "M"
// gives "TQ".
std::string base64url(const std::string& in) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
  }
  return out;
}

// libcurl may call this several times for one body, so it appends. Returning anything other than
// the number of bytes offered would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void curl_init_once() {
  static std::once_flag once;
  // Guards the global set-up when several threads send their first request at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string node_program() {
  const char* n = std::getenv("FARWICK_NODE");
  // An empty variable counts as unset. The bare name "node" is then looked up along PATH by Child.
  return n && *n ? n : "node";
}

}  // namespace

// ---- helpers --------------------------------------------------------------------------------

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string templ = base + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so after the call templ holds the real name of
  // the new folder.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Creates missing parent folders and replaces an existing file. AuthEmulator relies on the
// replacement when it writes a new firebase.json for each attempt.
std::filesystem::path TempDir::write(const std::filesystem::path& relative, const std::string& bytes) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + p.string());
  return p;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline: it catches a condition that became true during the final
  // sleep, and it means a zero deadline still tests once. A slow condition can overrun the
  // deadline, because it is not interrupted.
  return condition();
}

// Throws nlohmann's parse error when the body is not JSON, an empty body included.
nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body); }

// A transport failure is described in reply.error. An HTTP error such as 404 is a completed
// transfer, so it leaves error empty and shows up in status alone; callers therefore have to check
// status.
HttpReply http_request(const std::string& method, const std::string& url, const std::string& body,
                       const std::vector<std::string>& headers, std::chrono::milliseconds timeout) {
  curl_init_once();
  HttpReply reply;
  CURL* c = curl_easy_init();
  if (!c) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // These methods count as having a body even when it is empty, so that a length of 0 is sent, as
  // for the POST made by DbStandin::reset().
  const bool has_body = !body.empty() || method == "PUT" || method == "POST" || method == "PATCH";
  if (has_body) list = curl_slist_append(list, "Content-Type: application/json");
  // A header name with nothing after the colon removes that header. Without this, libcurl may
  // announce a larger body with "Expect: 100-continue" and pause for the server's answer.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST changes just the method word. Without NOBODY, libcurl would wait for a
  // body that a HEAD reply never has.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (has_body) {
    // libcurl keeps this pointer without copying the data, so body has to outlive
    // curl_easy_perform. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // loopback services; never through a proxy
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Stays 0 when no response arrived; DbStandin::call uses that to choose between the reply's body
  // and its error text.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  // The header list is used by reference during the transfer and can be freed only after it.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

std::filesystem::path source_dir() { return FARWICK_SOURCE_DIR; }

// Builds an unsigned token around the current time: with iat 1000 and a lifetime of 3600 s, exp is
// 4600. A negative lifetime gives a token that has already expired.
std::string make_emulator_id_token(const std::string& uid, std::chrono::seconds lifetime) {
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nlohmann::json header = {{"alg", "none"}, {"typ", "JWT"}};
  nlohmann::json payload = {
      {"iss", std::string("https://securetoken.google.com/") + AuthEmulator::kProjectId},
      {"aud", AuthEmulator::kProjectId},
      {"auth_time", iat},
      {"user_id", uid},
      {"sub", uid},
      {"iat", iat},
      {"exp", iat + lifetime.count()},
      {"firebase", {{"identities", nlohmann::json::object()}, {"sign_in_provider", "password"}}},
  };
  // A JWT has three parts separated by dots. With alg "none" the signature is empty, so the token
  // ends with the second dot.
  return base64url(header.dump()) + "." + base64url(payload.dump()) + ".";
}

// ---- DbStandin ------------------------------------------------------------------------------

DbStandin::DbStandin(DbStandinOptions options) {
  const auto script = source_dir() / "tools" / "db-standin" / "server.js";
  ChildOptions co;
  // Port 0 leaves the choice to the server, so parallel tests need not agree on ports. The last
  // flag goes with stdin_pipe below: the pipe's write end is held by this process, so it closes
  // even when the test crashes.
  co.argv = {node_program(), script.string(), "--port", "0", "--host", "127.0.0.1", "--exit-on-stdin-close"};
  if (options.open) co.argv.push_back("--open");
  if (options.verbose) co.argv.push_back("--verbose");
  co.capture_stdout = true;
  co.stdin_pipe = true;
  co.log_file = log_path().string();
  child_ = std::make_unique<Child>(std::move(co));

  // Collects the lines printed before the expected one, to be quoted if the server never reports
  // its address.
  std::vector<std::string> seen;
  auto line = child_->read_line_until(
      [](const std::string& l) { return l.find("db-standin listening on ") != std::string::npos; },
      std::chrono::seconds(20), &seen);
  if (!line) {
    // Stopped before the log is read, so that whatever the server still writes while ending is
    // part of the message.
    child_->stop(std::chrono::seconds(2));
    std::string out;
    for (auto& s : seen) out += s + "\n";
    throw std::runtime_error("db-standin did not start (" + script.string() + ")\nstdout:\n" + out +
                             "stderr:\n" + tail_of_file(log_path()));
  }
  url_ = line->substr(line->find("http://"));
  auto colon = url_.rfind(':');
  port_ = std::stoi(url_.substr(colon + 1));
}

DbStandin::~DbStandin() { stop(); }

void DbStandin::stop() {
  // Can be called repeatedly, as the destructor does after an explicit stop: Child::stop returns
  // at once when the leader has been reaped.
  if (child_) child_->stop(std::chrono::seconds(5));
}

std::string DbStandin::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

// Common path of the control methods below; knob is the part of the path after /_standin/. Any
// status but 200 throws, and so does a reply that is not JSON, even for callers that ignore the
// result.
nlohmann::json DbStandin::call(const std::string& method, const std::string& knob, const std::string& body) {
  auto r = http_request(method, url_ + "/_standin/" + knob, body);
  if (r.status != 200) {
    throw std::runtime_error("db-standin " + method + " /_standin/" + knob + " failed: " +
                             (r.status ? std::to_string(r.status) + " " + r.body : r.error));
  }
  return r.json();
}

nlohmann::json DbStandin::get_data() { return call("GET", "data"); }
void DbStandin::put_data(const nlohmann::json& tree) { call("PUT", "data", tree.dump()); }
nlohmann::json DbStandin::requests() { return call("GET", "requests"); }
void DbStandin::clear_requests() { call("DELETE", "requests"); }
void DbStandin::add_fault(const nlohmann::json& fault) { call("POST", "faults", fault.dump()); }
void DbStandin::clear_faults() { call("DELETE", "faults"); }
void DbStandin::reset() { call("POST", "reset"); }
void DbStandin::set_token_lifetime(std::optional<int> seconds) {
  // nullopt is sent as the JSON value null, while 30 is sent as {"seconds":30}.
  call("PUT", "token_lifetime", seconds ? nlohmann::json{{"seconds", *seconds}}.dump() : "null");
}
void DbStandin::set_denied_uids(const std::vector<std::string>& uids) {
  call("PUT", "rules/deny", nlohmann::json{{"uids", uids}}.dump());
}
void DbStandin::cut_streams() { call("POST", "streams/cut"); }
void DbStandin::stall_streams(int ms) { call("POST", "streams/stall", nlohmann::json{{"ms", ms}}.dump()); }
// The object leaves out ms, so no duration is given; release_streams() sends the DELETE for the
// same path.
void DbStandin::stall_streams_until_released() { call("POST", "streams/stall", "{}"); }
void DbStandin::release_streams() { call("DELETE", "streams/stall"); }
void DbStandin::revoke_streams() { call("POST", "streams/auth_revoked"); }
void DbStandin::redirect_streams(int count) { call("PUT", "streams/redirect", nlohmann::json{{"count", count}}.dump()); }
void DbStandin::set_keepalive_ms(int ms) { call("PUT", "streams/keepalive", nlohmann::json{{"ms", ms}}.dump()); }
nlohmann::json DbStandin::bytes_sent() { return call("GET", "bytes"); }
void DbStandin::clear_bytes_sent() { call("DELETE", "bytes"); }
nlohmann::json DbStandin::open_streams() { return call("GET", "streams"); }

// ---- AuthEmulator ---------------------------------------------------------------------------

namespace {

std::string shared_emulator_address() {
  // An address given directly wins over one read from a file. From the file just the first word is
  // taken, and a missing or empty file yields an empty string, upon which the constructor starts
  // an emulator of its own.
  if (const char* direct = std::getenv("FARWICK_TEST_AUTH_EMULATOR"); direct && *direct) return direct;
  if (const char* file = std::getenv("FARWICK_TEST_AUTH_EMULATOR_FILE"); file && *file) {
    std::ifstream in(file);
    std::string hp;
    if (in >> hp) return hp;
  }
  return {};
}

}  // namespace

// The counter separates calls within one process, the process id and the random number separate
// processes. This matters on a shared emulator, where accounts of earlier tests remain.
std::string unique_email(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return name + "-" + std::to_string(rd()) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "@example.com";
}

AuthEmulator::AuthEmulator(std::chrono::seconds start_deadline, bool allow_shared) {
  if (std::string shared = allow_shared ? shared_emulator_address() : std::string(); !shared.empty()) {
    // An emulator started once for a whole run (host:port); it is used as is and left running.
    shared_ = true;
    std::string hp = shared;
    auto colon = hp.rfind(':');
    port_ = colon == std::string::npos ? 0 : std::atoi(hp.c_str() + colon + 1);
    if (port_ <= 0) throw std::runtime_error("FARWICK_TEST_AUTH_EMULATOR must be 127.0.0.1:PORT, not " + hp);
    auto r = http_request("GET", url() + "/", {}, {}, std::chrono::seconds(5));
    if (r.status != 200) throw std::runtime_error("no Authentication emulator answers at " + hp + " (FARWICK_TEST_AUTH_EMULATOR)");
    // child_ stays empty on this path, so stop() and the destructor leave the shared emulator
    // alone.
    return;
  }
  const auto firebase = source_dir() / "tools" / "node_modules" / ".bin" / "firebase";
  if (!std::filesystem::exists(firebase)) {
    throw std::runtime_error(firebase.string() + " is missing: run `npm ci --prefix " +
                             (source_dir() / "tools").string() + "` first");
  }
  std::filesystem::create_directories(dir_.path() / "home");
  std::filesystem::create_directories(dir_.path() / "tmp");
  // One deadline covers all attempts together: a retry gets the time that is left, not a fresh
  // allowance.
  const auto until = std::chrono::steady_clock::now() + start_deadline;

  // A port found free can be taken by another test before the emulator binds it; the emulator
  // then exits at once, and a new set of ports is tried.
  for (int attempt = 1;; ++attempt) {
    port_ = free_loopback_port();
    // firebase-tools 15 also binds the emulator hub (default 4400) and the logging emulator
    // (4500); the UI is off and no other emulator runs, so those three are all the ports it takes.
    nlohmann::json config = {
        {"emulators",
         {{"auth", {{"host", "127.0.0.1"}, {"port", port_}}},
          {"ui", {{"enabled", false}}},
          {"hub", {{"host", "127.0.0.1"}, {"port", free_loopback_port()}}},
          {"logging", {{"host", "127.0.0.1"}, {"port", free_loopback_port()}}}}},
    };
    dir_.write("firebase.json", config.dump(2));

    std::string node_options;
    // Options already set for Node are kept and the new one is appended after a space.
    if (const char* o = std::getenv("NODE_OPTIONS"); o && *o) node_options = std::string(o) + " ";
    node_options += "--max-semi-space-size=64";  // less time in the collector while it compiles its schemas

    ChildOptions co;
    co.argv = {firebase.string(), "emulators:start", "--only", "auth", "--project", kProjectId};
    co.cwd = dir_.path().string();
    co.log_file = log_path().string();
    co.env = {
        {"HOME", (dir_.path() / "home").string()},
        {"XDG_CONFIG_HOME", (dir_.path() / "home" / ".config").string()},
        // The hub writes its locator file (hub-<project>.json) into the temporary folder; a
        // private one keeps parallel emulators of the same project apart.
        {"TMPDIR", (dir_.path() / "tmp").string()},
        {"NO_UPDATE_NOTIFIER", "1"},
        {"NODE_OPTIONS", node_options},
        // A notification to an editor extension at start and stop; point it at a closed port.
        {"VSCODE_WEBHOOK_PORT", std::to_string(free_loopback_port())},
        // The emulator must not take a test's settings for its own.
        {"FIREBASE_AUTH_EMULATOR_HOST", std::nullopt},
        {"FIREBASE_DATABASE_EMULATOR_HOST", std::nullopt},
        {"FIREBASE_EMULATOR_HUB", std::nullopt},
        {"GCLOUD_PROJECT", std::nullopt},
        {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
        {"FIREBASE_TOKEN", std::nullopt},
    };
    child_ = std::make_unique<Child>(std::move(co));

    const std::string probe = url() + "/";
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The wait also ends when the child exits, so a crash at start is noticed within one polling
    // step instead of at the deadline. up therefore means "answered or exited", and the check
    // after it tells the two apart.
    bool up = wait_until(
        [&] {
          if (!child_->running()) return true;  // stop waiting; handled below
          // The short timeout keeps one probe that gets no answer from using up the whole wait.
          return http_request("GET", probe, {}, {}, std::chrono::seconds(2)).status == 200;
        },
        std::max(left, std::chrono::milliseconds(0)));
    if (up && child_->running()) return;
    // When up is true but the child is no longer running, it has exited. When up is false, time
    // ran out with the child still there.
    const bool exited = up;
    // Ends the rest of the group before the next attempt or before the log is read for the
    // message.
    child_->stop(std::chrono::seconds(5));
    child_.reset();
    // Only an exit is retried, since a lost race for a port shows up that way. Attempts 1 and 2
    // may lead to another one while time remains; a failure of the third throws.
    if (exited && attempt < 3 && std::chrono::steady_clock::now() < until) continue;
    throw std::runtime_error(std::string("the Authentication emulator did not come up") +
                             (exited ? " (it exited)" : " within " + std::to_string(start_deadline.count()) + " s") +
                             " (load average " + tail_of_file("/proc/loadavg", 100) + ")" + "; its log:\n" +
                             tail_of_file(log_path()));
  }
}

AuthEmulator::~AuthEmulator() { stop(); }

void AuthEmulator::stop() {
  // firebase-tools shuts down cleanly on SIGTERM (about 1.5 s); a second signal would make it
  // stop at once, so the group only gets SIGKILL after the grace period.
  if (child_) child_->stop(std::chrono::seconds(10));
}

std::string AuthEmulator::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

void AuthEmulator::clear_accounts() {
  if (shared_) return;  // other tests' accounts live there too
  auto r = http_request("DELETE", url() + "/emulator/v1/projects/" + kProjectId + "/accounts");
  if (r.status != 200) throw std::runtime_error("clearing the emulator's accounts failed: " + std::to_string(r.status) + " " + r.body + r.error);
}

// Returns localId, the uid of the new account. An address that is already registered is refused
// and throws, so tests on a shared emulator need unique_email().
std::string AuthEmulator::create_account(const std::string& email, const std::string& password) {
  nlohmann::json body = {{"email", email}, {"password", password}, {"returnSecureToken", true}};
  auto r = http_request("POST", url() + "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=" + kApiKey, body.dump());
  // Without a response the status is 0 and r.error gives the reason; with an HTTP error the
  // explanation is in r.body.
  if (r.status != 200) throw std::runtime_error("signUp failed: " + std::to_string(r.status) + " " + r.body + r.error);
  return r.json().at("localId").get<std::string>();
}

SignIn AuthEmulator::sign_in(const std::string& email, const std::string& password) {
  nlohmann::json body = {{"email", email}, {"password", password}, {"returnSecureToken", true}};
  auto r = http_request("POST", url() + "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=" + kApiKey,
                        body.dump());
  if (r.status != 200) throw std::runtime_error("signInWithPassword failed: " + std::to_string(r.status) + " " + r.body + r.error);
  auto j = r.json();
  // SignIn is filled by position, so the values must follow the order of its fields. at() throws
  // when the reply lacks one of them.
  return SignIn{j.at("idToken").get<std::string>(), j.at("refreshToken").get<std::string>(),
                j.at("localId").get<std::string>()};
}

}  // namespace farwick::testing
