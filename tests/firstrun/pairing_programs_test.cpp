// `farwick encryption`, `farwick pair` and `farwick-remote pair` as people type them: the real
// programs against the Authentication emulator and the database stand-in, each computer with a
// settings folder of its own, beside the relay's lock of the first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "crypto/account_key_file.hpp"
#include "crypto/encryption_memory.hpp"
#include "crypto/pairing_code.hpp"
#include "crypto/pairing_offer.hpp"
#include "firstrun/program_run.hpp"
#include "state/app_config.hpp"
#include "state/instance_lock.hpp"
#include "state/session_store.hpp"
#include "support/relay_suite.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

// Runs the built programs as child processes and checks their exit codes, what they print, the
// files they leave and the state of the database. Each test starts with a new account, an emptied
// database and three signed-in computers, a, b and c, which are separate home folders in one
// sandbox. A pairing goes from start_offer, which returns the code shown, through a second program
// that takes the code, to finish_offer, which collects the offering process. The helpers gather
// output in logs, which expect_code_kept_secret searches together with the requests the database
// received.
constexpr const char* kPassword = "pairing-pw";
constexpr const char* kWebapp = "https://farwick-test.web.app/";
// Has to match the programs' prompt exactly: type_at_prompt types nothing until it has found this
// text on stderr.
constexpr const char* kCodeQuestion = "Pairing code (not shown as you type): ";

// Wall-clock time since the Unix epoch, because it is compared with the published "since" and sets
// the expiry of offers written by hand.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives 0 for a file that cannot be read, so a comparison with 0600 or 0700 fails then. The mask
// keeps the setuid, setgid and sticky bits too, so an extra one of those also fails it.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The code on its own line, as `farwick pair` prints it.
std::string code_in(const std::string& line) {
  std::smatch m;
  // Six groups of four and one of two make 26 characters, 32 with the dashes. The whole line has
  // to match; any other line gives an empty string, which start_offer takes as "read on".
  static const std::regex form("^Pairing code: ((?:[0-9A-Z]{4}-){6}[0-9A-Z]{2})$");
  return std::regex_match(line, m, form) ? m[1].str() : std::string();
}

class PairingPrograms : public LocalServicesSuite {
 protected:
  // The order matters: the account has to exist before set_up_computer can sign in to it, and the
  // database is emptied before anything of this test is stored.
  void SetUp() override {
    static int serial = 0;
    // The process id separates parallel test processes and the counter separates tests within one:
    // the second test of process 4321 gets a name starting with "pairing-4321-2".
    email = "pairing-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "@example.com";
    db->reset();
    uid = auth->create_account(email, kPassword);
    for (const char* name : {"a", "b", "c"}) set_up_computer(name);
  }
  void TearDown() override {
    // Ends offers still running when a failed ASSERT left a test early. Finished ones stay in the
    // map, so they are stopped here as well.
    for (auto& [_, child] : offers) child->stop();
  }

  std::filesystem::path home(const std::string& computer) const { return box.root() / ("home-" + computer); }
  // The folder the programs find by themselves, given the HOME that env_of sets. If the two
  // disagreed, the tests would look at files that no program uses.
  std::filesystem::path settings(const std::string& computer) const { return home(computer) / ".config" / "farwick"; }

  // Signed in as the account, as `farwick login` leaves a computer.
  void set_up_computer(const std::string& name) {
    const auto folder = settings(name);
    std::filesystem::create_directories(folder);  // 0755: turning encryption on narrows it
    box.write(folder / "config.json",
              config_file_text(AppConfig{box.root().string(), "/bin/false", AuthEmulator::kApiKey, db->url(), kWebapp}));
    // Each computer signs in for itself. The saved session holds the email, the user id and the
    // refresh token, not the password.
    auto s = auth->sign_in(email, kPassword);
    box.write(folder / "session.json", session_file_text(SavedSession{email, s.local_id, s.refresh_token}), 0600);
  }

  // HOME is what tells the computers apart. An XDG_CONFIG_HOME inherited from the developer's
  // shell would take precedence over it and lead all three to one settings folder.
  Env env_of(const std::string& computer) const {
    return {{"HOME", home(computer).string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"FIREBASE_AUTH_EMULATOR_HOST", auth->host_port()},
            {"FARWICK_PAIRING_POLL_MS", "100"},
            // farwick-remote: the same account and services, never a demo's file.
            {"FARWICK_REMOTE_ENV", ""},
            {"FARWICK_REMOTE_EMAIL", email},
            {"FARWICK_REMOTE_PASSWORD", kPassword}};
  }

  // With `input` as standard input (a file), else none.
  ProgramRun farwick(const std::string& computer, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {FARWICK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program_with_input(argv, env_of(computer), box.root() / ("farwick-" + computer + ".err"), input);
    // Both streams are kept whatever the exit code, so a later secrecy check covers failed runs
    // too.
    logs += run.out + run.err;
    return run;
  }
  // The same as farwick() for the other binary, with an error file of its own. This program gets
  // its account from the FARWICK_REMOTE_ variables in env_of.
  ProgramRun remote(const std::string& computer, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {FARWICK_REMOTE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program_with_input(argv, env_of(computer), box.root() / ("remote-" + computer + ".err"), input);
    logs += run.out + run.err;
    return run;
  }

  // `farwick pair` left running on `computer`; gives the code it shows.
  std::string start_offer(const std::string& computer, const Env& extra = {}) {
    ChildOptions o;
    o.argv = {FARWICK_BINARY, "pair"};
    o.env = env_of(computer);
    // Applied after env_of, so a test's own value wins, such as a lifetime of 3000 ms for an offer
    // that should run out.
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.capture_stdout = true;
    o.stdin_pipe = true;
    o.log_file = (box.root() / ("offer-" + computer + ".err")).string();
    // Tests start several offers on one computer under the same file name; the old text must not
    // pass for output of the new run.
    std::filesystem::remove(o.log_file);
    // Replaces the computer's previous child, so an earlier offer has to be collected with
    // finish_offer first.
    offers[computer] = std::make_unique<Child>(o);
    auto line = offers[computer]->read_line_until([](const std::string& l) { return !code_in(l).empty(); }, 60s);
    // An ASSERT cannot be used in a function that returns a value. A failure is recorded here and
    // the empty string returned, which is why callers assert that the code is not empty.
    EXPECT_TRUE(line) << "no code shown: " << box.read(o.log_file).value_or("");
    return line ? code_in(*line) : std::string();
  }
  // Needs an earlier start_offer on the same computer, and something that ends the offer: a device
  // that pairs, its removal, its expiry or a signal.
  ProgramRun finish_offer(const std::string& computer) {
    auto run = finish_program(*offers[computer], box.root() / ("offer-" + computer + ".err"));
    logs += run.err;  // stdout shows the code on purpose
    return run;
  }

  // `argv` with a terminal as stdin: waits for `question` on stderr, types `typed` and a line break,
  // and gives what the program printed and what the terminal showed of the typing.
  std::pair<ProgramRun, std::string> type_at_prompt(const std::vector<std::string>& argv, const std::string& computer,
                                                    const std::string& question, const std::string& typed_line) {
    // The child gets the slave end as stdin and so sees a real terminal; the test keeps the master
    // end, which acts as keyboard and screen.
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const auto err_file = box.root() / ("typed-" + computer + ".err");
    // The logout test prompts twice on one computer. With the first run's text still in the file,
    // the wait below would succeed before the second program had asked.
    std::filesystem::remove(err_file);
    ChildOptions o;
    o.argv = argv;
    o.env = env_of(computer);
    o.capture_stdout = true;
    o.log_file = err_file.string();
    o.stdin_fd = slave;
    Child child(o);
    // Typing has to wait for the question: before it, the program may not have switched the echo
    // off yet, and the terminal would show the code.
    EXPECT_TRUE(wait_until([&] { return contains(box.read(err_file).value_or(""), question); }, 60s))
        << box.read(err_file).value_or("");
    // The line break completes the line; a terminal in its usual line mode hands nothing to the
    // reader before that.
    const std::string typed = typed_line + "\n";
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    auto run = finish_program(child, err_file);
    logs += run.out + run.err;
    ::close(slave);
    // What the terminal echoed back, if anything.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string shown;
    char buf[512];
    // Echoed characters wait on the master end until read. The loop stops at end of file or at an
    // error, and as the descriptor no longer blocks, an empty terminal cannot hang the test.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<std::size_t>(n));
    ::close(master);
    return {run, shown};
  }

  // The account's part of the database, or null while nothing is stored for it. contains() on a
  // null json is false, so callers can ask for a key without checking first.
  json branch() {
    json data = db->get_data();
    if (!data.is_object() || !data.contains("sessions") || !data["sessions"].contains(uid)) return nullptr;
    return data["sessions"][uid];
  }
  // Null when there is no offer; the size of a null json is 0, so a count also works then.
  json offers_in_db() {
    json b = branch();
    return b.is_object() && b.contains("_pairing") ? b["_pairing"] : json(nullptr);
  }
  // An empty string covers both a key file that could not be loaded and a computer without a key:
  // the first test is for the load, the second for a key in it.
  std::string key_id_on(const std::string& computer) {
    auto stored = load_account_key(settings(computer));
    return stored && stored.value() ? stored.value()->keys.key_id : std::string();
  }
  // The code, in any spelling, nowhere in what the programs printed to logs or sent to the database.
  void expect_code_kept_secret(const std::string& code) {
    // Without its six dashes the code is 26 characters, which a search for the printed form would
    // miss.
    std::string bare = code;
    std::erase(bare, '-');
    // Searching the dump of the recorded requests finds the code in whichever field it might turn
    // up. Call this after finish_offer, or the offering program's stderr is not in logs yet.
    const std::string sent = db->requests().dump();
    for (const std::string& form : {code, bare}) {
      EXPECT_FALSE(contains(logs, form)) << "the code is in a log";
      EXPECT_FALSE(contains(sent, form)) << "the code went to the database";
    }
  }

  // Declared before offers and so destroyed after them: the child processes are gone before the
  // folder they work in.
  Sandbox box;
  std::string email, uid;
  // Keyed by computer, so each has at most one offer at a time.
  std::map<std::string, std::unique_ptr<Child>> offers;
  std::string logs;  // stderr of every program, and stdout of all but `farwick pair`
};

// Asks for the status before and after turning on, then turns on a second time: that has to report
// the existing key and leave it in place, since a new one would cut off paired devices.
TEST_F(PairingPrograms, TurningOnPublishesTheKeyAndKeepsItOwnerOnly) {
  // A relay holds the first computer's settings folder: these commands are no second relay.
  auto lock = InstanceLock::try_acquire(settings("a"));
  ASSERT_TRUE(lock) << lock.error();

  auto r = farwick("a", {"encryption"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "End-to-end encryption: off on this computer")) << r.out;
  EXPECT_TRUE(contains(r.out, "The account does not use end-to-end encryption")) << r.out;

  r = farwick("a", {"encryption", "on"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string key_id = key_id_on("a");
  ASSERT_FALSE(key_id.empty());
  // People are shown the fingerprint, while the database carries the full key id; the test derives
  // one from the other to compare both.
  const std::string fingerprint = key_fingerprint(key_id);
  EXPECT_TRUE(contains(r.out, "End-to-end encryption is on (key " + fingerprint + ")")) << r.out;
  EXPECT_EQ(mode_of(settings("a") / "e2e-key.json"), 0600u);
  EXPECT_EQ(mode_of(settings("a")), 0700u);
  const json published = branch()["_encryption"];
  EXPECT_EQ(published["keyId"], key_id);
  EXPECT_TRUE(published["since"].is_number_integer()) << published;
  // Within two minutes of now, in milliseconds. A value in seconds would be a thousand times too
  // small and fail.
  EXPECT_NEAR(published["since"].get<double>(), static_cast<double>(now_ms()), 120000.0);

  r = farwick("a", {"encryption"});
  EXPECT_TRUE(contains(r.out, "End-to-end encryption: on on this computer (key " + fingerprint + ")")) << r.out;
  EXPECT_TRUE(contains(r.out, "The account uses the same key.")) << r.out;
  r = farwick("a", {"encryption", "on"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(r.out, "already on (key " + fingerprint + ")")) << r.out;
  EXPECT_EQ(key_id_on("a"), key_id);
}

TEST_F(PairingPrograms, AKeyWhosePublishingFailedIsPublishedByTheNextTurnOn) {
  // Makes the write of the key id fail with 503. The test never takes the fault back, so it relies
  // on the first turn-on using it up.
  db->add_fault({{"path", "/sessions/" + uid + "/_encryption"}, {"method", "PUT"}, {"status", 503}});
  auto r = farwick("a", {"encryption", "on"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "Could not publish the account's key id: HTTP 503")) << r.err;
  // Kept before publishing: the account never names a key that no device holds.
  const std::string key_id = key_id_on("a");
  ASSERT_FALSE(key_id.empty());
  EXPECT_FALSE(branch().contains("_encryption"));
  r = farwick("a", {"encryption"});
  EXPECT_TRUE(contains(r.out, "The account does not publish this key yet")) << r.out;

  r = farwick("a", {"encryption", "on"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "on with this computer's key (key " + key_fingerprint(key_id) + ")")) << r.out;
  EXPECT_EQ(branch()["_encryption"]["keyId"], key_id);
  // The second attempt has to publish the key already on disk; making another would leave the
  // first one orphaned.
  EXPECT_EQ(key_id_on("a"), key_id);
}

TEST_F(PairingPrograms, AnotherComputerAndFarwickRemotePairFromCodes) {
  // The first computer's relay runs meanwhile, on the same settings folder.
  ChildOptions o;
  o.argv = {FARWICK_BINARY, "--headless", "--autostart"};
  o.env = env_of("a");
  o.env["FARWICK_HEARTBEAT_INTERVAL_MS"] = "300";
  o.log_file = (box.root() / "relay-a.log").string();
  Child relay(o);
  // The first heartbeat shows that the relay is signed in and writing, so encryption is turned on
  // while it really runs on the same folder.
  ASSERT_TRUE(wait_until([&] { return branch().contains("_heartbeat"); }, 60s)) << box.read(o.log_file).value_or("");
  ASSERT_EQ(farwick("a", {"encryption", "on"}).exit_code, 0);
  const std::string key_id = key_id_on("a");
  const std::string expected = "Paired (key " + key_fingerprint(key_id) + ")\n";

  // Another computer, beside its own relay's lock.
  auto lock = InstanceLock::try_acquire(settings("b"));
  ASSERT_TRUE(lock) << lock.error();
  std::string code = start_offer("a");
  ASSERT_FALSE(code.empty());
  // Counted without waiting: this relies on the offer being stored before the code is printed.
  ASSERT_EQ(offers_in_db().size(), 1u) << offers_in_db();
  // With "-" the code is read from standard input, which keeps it out of the argument list.
  auto taken = farwick("b", {"pair", "-"}, code);
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_EQ(taken.out, expected);
  auto offered = finish_offer("a");
  EXPECT_EQ(offered.exit_code, 0) << offered.err;
  EXPECT_TRUE(contains(offered.out, "Paired a device.")) << offered.out;
  // The code stands after the "#", and browsers do not send that part of an address to the server.
  EXPECT_TRUE(contains(offered.out, std::string(kWebapp) + "#pair=" + code + "&apiKey=")) << offered.out;
  EXPECT_TRUE(offers_in_db().is_null()) << offers_in_db();
  EXPECT_EQ(key_id_on("b"), key_id);
  EXPECT_EQ(mode_of(settings("b") / "e2e-key.json"), 0600u);
  expect_code_kept_secret(code);

  // farwick-remote on a third device, from an offer of the second.
  const std::string first_code = code;
  // The second computer got its key by pairing and now passes it on, so an offer need not come
  // from the computer that made the key.
  code = start_offer("b");
  ASSERT_FALSE(code.empty());
  taken = remote("c", {"pair"}, code);
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_EQ(taken.out, expected);
  offered = finish_offer("b");
  EXPECT_EQ(offered.exit_code, 0) << offered.err;
  EXPECT_TRUE(offers_in_db().is_null());
  EXPECT_EQ(key_id_on("c"), key_id);
  EXPECT_EQ(mode_of(settings("c") / "e2e-key.json"), 0600u);
  EXPECT_EQ(mode_of(settings("c")), 0700u);
  expect_code_kept_secret(code);
  EXPECT_TRUE(relay.running()) << box.read(o.log_file).value_or("");
  // The relay wrote to a log file of its own, which no helper adds to logs. Both codes are
  // therefore checked again once its text is included.
  logs += box.read(o.log_file).value_or("");
  expect_code_kept_secret(first_code);
  expect_code_kept_secret(code);
}

TEST_F(PairingPrograms, ACodeIsTypedAtAHiddenPromptNeverGivenAsAnArgument) {
  ASSERT_EQ(farwick("a", {"encryption", "on"}).exit_code, 0);
  const std::string key_id = key_id_on("a");
  std::string code = start_offer("a");
  ASSERT_FALSE(code.empty());

  // On the command line it is refused before anything is read or written, whatever it looks like.
  const json before = db->get_data();
  struct Case {
    std::string name;
    bool remote;
    std::vector<std::string> args;
  };
  const Case refused[] = {
      {"farwick, the code", false, {"pair", code}},
      {"farwick, the code after -", false, {"pair", "-", code}},
      {"farwick, the code after join", false, {"pair", "join", code}},
      {"farwick-remote, the code", true, {"pair", code}},
      {"farwick-remote, the code after -", true, {"pair", "-", code}},
  };
  for (const auto& c : refused) {
    // The code is on standard input as well, so a refusal cannot come from a missing code; the
    // argument alone has to cause it.
    auto r = c.remote ? remote("b", c.args, code) : farwick("b", c.args, code);
    EXPECT_EQ(r.exit_code, 2) << c.name << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "a pairing code is not taken on the command line, where every user of this computer "
                                "can read it and the shell keeps it in its history"))
        << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.name << ": " << r.out;
  }
  // The offer of the first computer is part of this comparison: it has to survive the refusals, as
  // the same code is used for the real pairing below.
  EXPECT_EQ(db->get_data(), before);
  EXPECT_FALSE(std::filesystem::exists(settings("b") / "e2e-key.json"));
  logs.clear();  // the refused runs had the code in their arguments, and print none of it

  // Typed at the question on a terminal: not shown while typed.
  auto [run, shown] = type_at_prompt({FARWICK_BINARY, "pair", "join"}, "b", kCodeQuestion, code);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Paired (key " + key_fingerprint(key_id) + ")\n");
  // An echo comes from the terminal and not from the program, so it would show in neither out nor
  // err and needs a check of its own.
  EXPECT_FALSE(contains(shown, code)) << "the terminal showed the code: " << shown;
  EXPECT_EQ(finish_offer("a").exit_code, 0);
  expect_code_kept_secret(code);

  // The first pairing used up its offer, so farwick-remote needs a new one.
  code = start_offer("a");
  ASSERT_FALSE(code.empty());
  std::tie(run, shown) = type_at_prompt({FARWICK_REMOTE_BINARY, "pair"}, "c", kCodeQuestion, code);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Paired (key " + key_fingerprint(key_id) + ")\n");
  EXPECT_FALSE(contains(shown, code)) << "the terminal showed the code: " << shown;
  EXPECT_EQ(key_id_on("c"), key_id);
  EXPECT_EQ(finish_offer("a").exit_code, 0);
  expect_code_kept_secret(code);
}

// An offer that vanishes is not proof of a pairing. The cases remove it without a mark and with a
// forged one, and both have to end as a failure; then a real pairing shows the difference.
TEST_F(PairingPrograms, OnlyTheNewDevicesAcknowledgementCountsAsPaired) {
  ASSERT_EQ(farwick("a", {"encryption", "on"}).exit_code, 0);
  struct Case {
    std::string name;
    std::optional<std::string> forged_mark;  // written into the offer before it is removed
  };
  const Case cases[] = {
      {"removed", std::nullopt},
      {"a mark not made with the code, then removed", std::string(43, 'A')},
  };
  for (const auto& c : cases) {
    const std::string code = start_offer("a");
    ASSERT_FALSE(code.empty()) << c.name;
    ASSERT_EQ(offers_in_db().size(), 1u) << c.name;
    // The program prints the code but not the offer's id, so the id is read from the database,
    // where it is the key of the only entry.
    const std::string id = offers_in_db().begin().key();
    json tree = db->get_data();
    if (c.forged_mark) {
      tree["sessions"][uid]["_pairing"][id]["taken"] = *c.forged_mark;
      db->put_data(tree);
      // Seen by the offering device, and not taken for an acknowledgement.
      const auto seen = db->requests().size();
      // Waits for at least three more requests: with 10 seen, it goes on at 13. The offering
      // device keeps polling, so by then it has read the offer with the forged mark in it.
      ASSERT_TRUE(wait_until([&] { return db->requests().size() > seen + 2; }, 30s)) << c.name;
    }
    // The edited copy is written back without any offers, which to the offering program looks like
    // someone else having removed its own.
    tree["sessions"][uid].erase("_pairing");
    db->put_data(tree);
    auto run = finish_offer("a");
    EXPECT_EQ(run.exit_code, 1) << c.name << ": " << run.err;
    EXPECT_TRUE(contains(run.out, "The offer was removed before any device acknowledged it: no device was paired."))
        << c.name << ": " << run.out;
    EXPECT_FALSE(contains(run.out, "Paired a device.")) << c.name << ": " << run.out;
  }

  // The new device acknowledges with the mark only the code makes; the offering device then
  // removes the offer.
  const std::string code = start_offer("a");
  ASSERT_FALSE(code.empty());
  const std::string id = offers_in_db().begin().key();
  ASSERT_EQ(farwick("b", {"pair", "-"}, code).exit_code, 0);
  auto run = finish_offer("a");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "Paired a device.")) << run.out;
  EXPECT_TRUE(offers_in_db().is_null()) << offers_in_db();
  // The offer is gone again by now, so the recorded requests are the only place where the mark can
  // still be found.
  bool marked = false;
  for (const auto& r : db->requests()) {
    // The expected mark is computed from the code itself. The body is compared as JSON text, so
    // the quotes around the string count.
    marked |= r["method"] == "PUT" && r["path"] == "/sessions/" + uid + "/_pairing/" + id + "/taken.json" &&
              r["body"] == json(pairing_taken_mark(*parse_pairing_code(code)).value()).dump();
  }
  EXPECT_TRUE(marked) << db->requests().dump();
  expect_code_kept_secret(code);
}

TEST_F(PairingPrograms, WrongUsedAndExpiredCodesAreRefusedAndChangeNothing) {
  ASSERT_EQ(farwick("a", {"encryption", "on"}).exit_code, 0);
  auto held = load_account_key(settings("a"));
  ASSERT_TRUE(held && held.value());
  // The account's real keys, so that the expired offer below is wrong in its time alone.
  const AccountKeys keys = held.value()->keys;

  // A code already used.
  const std::string used = start_offer("a");
  ASSERT_EQ(farwick("b", {"pair", "-"}, used).exit_code, 0);
  ASSERT_EQ(finish_offer("a").exit_code, 0);
  // Pairing gave the second computer a key. It has to go, or the check at the end could not tell
  // whether a refused code had brought one.
  std::filesystem::remove(settings("b") / "e2e-key.json");

  // Offers written straight into the database: one past its time, one of another key.
  auto publish = [&](const AccountKeys& k, std::int64_t expires) {
    // Builds an offer with the programs' own functions and adds it to the tree as it stands, so
    // earlier offers stay beside it. Returns the code that belongs to it.
    auto secret = make_pairing_secret();
    auto id = pairing_offer_id(*secret);
    auto offer = make_pairing_offer(k, *secret, uid, expires);
    json tree = db->get_data();
    tree["sessions"][uid]["_pairing"][*id] = pairing_offer_json(*offer);
    db->put_data(tree);
    return pairing_code(*secret);
  };
  const std::string expired = publish(keys, now_ms() - 1000);
  auto other = make_account_key();
  ASSERT_TRUE(other);
  // Valid for another ten minutes (600000 ms), so only the key can be the reason for the refusal.
  const std::string other_key = publish(*other, now_ms() + 600000);
  // A well-formed code whose offer was never stored: it passes the format check and fails at the
  // lookup.
  auto wrong_secret = make_pairing_secret();
  const std::string wrong = pairing_code(*wrong_secret);

  struct Case {
    std::string name, code;
    int farwick_exit, remote_exit;
    std::string says;
  };
  // A used code reads the same as a wrong one, because its offer was removed after the pairing.
  // For text that is no code at all the exit codes differ: 1 from farwick, 2 from farwick-remote.
  const Case cases[] = {
      {"wrong", wrong, 1, 1, "No pairing offer has this code"},
      {"used", used, 1, 1, "No pairing offer has this code"},
      {"expired", expired, 1, 1, "This pairing code has expired"},
      {"another key", other_key, 1, 1, "not the one this account uses"},
      {"not a code", "HELLO-WORLD", 1, 2, "not a pairing code"},
  };
  // Taken after both offers were planted, so the comparison at the end also shows that a refused
  // attempt removes neither of them.
  const json before = db->get_data();
  for (const auto& c : cases) {
    auto r = farwick("b", {"pair", "-"}, c.code);
    EXPECT_EQ(r.exit_code, c.farwick_exit) << c.name << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.name << ": " << r.out;
    r = remote("c", {"pair"}, c.code);
    EXPECT_EQ(r.exit_code, c.remote_exit) << c.name << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << c.name << ": " << r.err;
  }
  for (const auto& computer : {"b", "c"}) {
    EXPECT_FALSE(std::filesystem::exists(settings(computer) / "e2e-key.json")) << computer;
  }
  EXPECT_EQ(db->get_data(), before);
  for (const auto& c : cases) {
    std::string bare = c.code;
    std::erase(bare, '-');
    // This one is plain text and gives nothing away, so it is left out of the search.
    if (c.name != "not a code") {
      EXPECT_FALSE(contains(logs, bare)) << c.name;
    }
  }
}

TEST_F(PairingPrograms, TurningOnRefusesAnotherKeyUnlessANewKeyIsAskedFor) {
  ASSERT_EQ(farwick("a", {"encryption", "on"}).exit_code, 0);
  const std::string first = key_id_on("a");

  auto r = farwick("b", {"encryption", "on"});
  EXPECT_EQ(r.exit_code, 1);
  // Cuts off whatever stderr holds before the message; from there on the text has to match to its
  // end.
  EXPECT_EQ(r.err.substr(r.err.find("This account")),
            "This account already uses end-to-end encryption; pair this computer with `farwick pair join` from a "
            "device that has the key.\n");
  EXPECT_FALSE(std::filesystem::exists(settings("b") / "e2e-key.json"));
  EXPECT_EQ(branch()["_encryption"]["keyId"], first);
  r = farwick("b", {"encryption"});
  EXPECT_TRUE(contains(r.out, "off on this computer")) << r.out;
  EXPECT_TRUE(contains(r.out, "The account uses end-to-end encryption (key " + key_fingerprint(first) + ")")) << r.out;

  // The only way past the refusal above. It replaces the account's key instead of joining it,
  // hence the two warnings about other devices and older texts.
  r = farwick("b", {"encryption", "on", "--new-key"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "every device must pair again")) << r.err;
  EXPECT_TRUE(contains(r.err, "texts written under the old key stay unreadable")) << r.err;
  const std::string second = key_id_on("b");
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(branch()["_encryption"]["keyId"], second);
  EXPECT_TRUE(contains(r.out, "uses a new key (key " + key_fingerprint(second) + ")")) << r.out;

  // The first computer keeps its old key and says the account moved on.
  EXPECT_EQ(key_id_on("a"), first);
  r = farwick("a", {"encryption"});
  EXPECT_TRUE(contains(r.out, "The account uses another key (" + key_fingerprint(second) + ")")) << r.out;
  // ... and offers it to nobody.
  r = farwick("a", {"pair"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "is no longer the account's (" + key_fingerprint(second) + ")")) << r.err;
  // The refusal has to come before anything is written: an offer of the old key would give a new
  // device a key the account no longer uses.
  EXPECT_TRUE(offers_in_db().is_null());
}

// A computer that turned encryption on remembers the account encrypts: `encryption off` forgets
// only the key, `encryption off --account` (asked, or --yes) the account as well.
TEST_F(PairingPrograms, TurningOffForTheAccountForgetsThatItEncrypts) {
  ASSERT_EQ(farwick("a", {"encryption", "on"}).exit_code, 0);
  EXPECT_TRUE(encryption_remembered(settings("a"), uid));
  // The memory is kept per account, so another user id in the same folder finds nothing.
  EXPECT_FALSE(encryption_remembered(settings("a"), "someone-else"));
  auto r = farwick("a", {"encryption", "off", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(encryption_remembered(settings("a"), uid)) << "the key alone is forgotten";

  // The key is already gone at this point, yet the command still wants a confirmation, because
  // here it is the memory of the account that would be lost.
  r = farwick("a", {"encryption", "off", "--account"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, "add --yes")) << r.err;
  EXPECT_TRUE(encryption_remembered(settings("a"), uid));
  r = farwick("a", {"encryption", "off", "--account", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "runs plain prompts again")) << r.out;
  EXPECT_FALSE(encryption_remembered(settings("a"), uid));
  EXPECT_FALSE(std::filesystem::exists(settings("a") / "e2e-key.json"));
}

TEST_F(PairingPrograms, TurningOffForgetsOnlyThisComputersKey) {
  ASSERT_EQ(farwick("a", {"encryption", "on"}).exit_code, 0);
  const std::string key_id = key_id_on("a");

  // Without a terminal to ask on, only --yes forgets it.
  auto r = farwick("a", {"encryption", "off"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, "add --yes")) << r.err;
  EXPECT_EQ(key_id_on("a"), key_id);

  r = farwick("a", {"encryption", "off", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(settings("a") / "e2e-key.json"));
  // The account still names the key: turning off changes this computer and not the other devices.
  EXPECT_EQ(branch()["_encryption"]["keyId"], key_id);
  r = farwick("a", {"encryption"});
  EXPECT_TRUE(contains(r.out, "off on this computer")) << r.out;
  // With no key left there is nothing to confirm, so the same command that gave 2 above now
  // succeeds without --yes.
  r = farwick("a", {"encryption", "off"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(r.out, "already off")) << r.out;
  // Nothing to offer any more.
  r = farwick("a", {"pair"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "This computer has no key to offer")) << r.err;
  EXPECT_TRUE(offers_in_db().is_null());
}

TEST_F(PairingPrograms, LogoutRemovesTheKeyTooAfterAsking) {
  ASSERT_EQ(farwick("a", {"encryption", "on"}).exit_code, 0);
  // The second computer holds the same key, as pairing leaves it.
  std::filesystem::copy_file(settings("a") / "e2e-key.json", settings("b") / "e2e-key.json");
  auto files_left = [&](const std::string& computer) {
    // Two digits, first the session and then the key: "11" means both files exist, "10" signed in
    // without a key, "00" neither.
    return std::to_string(std::filesystem::exists(settings(computer) / "session.json")) +
           std::to_string(std::filesystem::exists(settings(computer) / "e2e-key.json"));
  };
  const std::string question = "It may exist nowhere else";

  // No terminal to ask on: only --yes removes a key.
  auto r = farwick("a", {"logout"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "may exist nowhere else: add --yes")) << r.err;
  EXPECT_EQ(files_left("a"), "11");

  // Asked on a terminal: no keeps everything, yes removes both.
  auto [said_no, shown] = type_at_prompt({FARWICK_BINARY, "logout"}, "a", question, "n");
  EXPECT_EQ(said_no.exit_code, 1) << said_no.err;
  EXPECT_EQ(said_no.out, "Nothing changed.\n");
  // The key is still on disk after the "no", so its fingerprint can be read here, after the run.
  EXPECT_TRUE(contains(said_no.err, "Signing out also removes this computer's end-to-end key (key " +
                                        key_fingerprint(key_id_on("a")) + ")"))
      << said_no.err;
  EXPECT_EQ(files_left("a"), "11");
  auto [said_yes, _] = type_at_prompt({FARWICK_BINARY, "logout"}, "a", question, "y");
  EXPECT_EQ(said_yes.exit_code, 0) << said_yes.err;
  EXPECT_EQ(said_yes.out, "Signed out; this computer's end-to-end key is removed.\n");
  EXPECT_EQ(files_left("a"), "00");

  struct Case {
    std::string computer;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"b", {"logout", "--yes"}, "Signed out; this computer's end-to-end key is removed.\n"},
      {"c", {"logout"}, "Signed out.\n"},  // no key: nothing to ask
  };
  for (const auto& c : cases) {
    r = farwick(c.computer, c.args);
    EXPECT_EQ(r.exit_code, 0) << c.computer << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.computer;
    EXPECT_EQ(files_left(c.computer), "00") << c.computer;
  }
  // The account and its key in the database stay as they were: only this computer forgot.
  EXPECT_TRUE(branch()["_encryption"].is_object());
}

TEST_F(PairingPrograms, TheOfferIsRemovedWhenItExpiresAndOnCtrlC) {
  ASSERT_EQ(farwick("a", {"encryption", "on"}).exit_code, 0);

  // The offer runs out after three seconds by itself, so finish_offer returns without any device
  // taking part.
  std::string code = start_offer("a", {{"FARWICK_PAIRING_LIFETIME_MS", "3000"}});
  ASSERT_FALSE(code.empty());
  auto run = finish_offer("a");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(contains(run.out, "No device paired in time.")) << run.out;
  EXPECT_TRUE(offers_in_db().is_null()) << offers_in_db();
  // The late code finds no offer any more and fails like a wrong one.
  EXPECT_EQ(farwick("b", {"pair", "-"}, code).exit_code, 1);
  expect_code_kept_secret(code);

  code = start_offer("a");
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(offers_in_db().size(), 1u);
  // The signal a terminal sends on Ctrl+C, delivered straight to the offering process.
  ASSERT_EQ(::kill(offers["a"]->pid(), SIGINT), 0);
  run = finish_offer("a");
  // 128 plus the signal's number, 2, as shells report a program ended by SIGINT. The offer still
  // has to be removed on the way out.
  EXPECT_EQ(run.exit_code, 130) << run.err;
  EXPECT_TRUE(offers_in_db().is_null()) << offers_in_db();
  EXPECT_FALSE(std::filesystem::exists(settings("b") / "e2e-key.json"));
  expect_code_kept_secret(code);
}

}  // namespace
}  // namespace farwick
