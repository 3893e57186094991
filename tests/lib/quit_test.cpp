// The real program stopped while a prompt's CLI runs: nothing it started may outlive it, and the
// claimed prompt is answered.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/prompts/answer_texts.hpp"
#include "state/session_store.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(ProgramQuit, StopSignalEndsTheRunningCliAndExitsZero) {
  AuthEmulator auth;
  DbStandin db;
  Sandbox box;
  const std::string email = unique_email("quit");
  const std::string uid = auth.create_account(email, "quit-pw");
  const auto tokens = auth.sign_in(email, "quit-pw");
  const auto cli = box.root() / "claude";
  const auto pid_file = box.root() / "pid";
  // Starts a helper of its own and waits ten minutes; the prompt is the last argument.
  box.write(cli, "#!/bin/sh\nsleep 600 &\necho $$ > '" + pid_file.string() + "'\nwait\necho finished\n", 0755);
  ASSERT_TRUE(save_session_to_disk({email, uid, tokens.refresh_token}));
  box.write(box.settings() / "config.json",
            json{{"working_dir", box.root().string()}, {"claude_path", cli.string()},
                 {"firebase_api_key", AuthEmulator::kApiKey}, {"firebase_db_url", db.url()}}
                .dump());

  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // Otherwise the second round would find the first round's pid and go on before its own CLI
    // runs.
    std::filesystem::remove(pid_file);
    // On Linux this gives m15 for SIGTERM and m2 for SIGINT, so the second prompt does not
    // overwrite the first.
    const std::string key = "m" + std::to_string(signal);
    ChildOptions o;
    o.argv = {FARWICK_BINARY, "--headless", "--autostart"};
    o.env = {{"HOME", box.home().string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"FIREBASE_AUTH_EMULATOR_HOST", auth.host_port()}};
    o.capture_stdout = true;
    o.log_file = (box.root() / "stderr.log").string();
    Child program(o);
    std::vector<std::string> seen;
    // The prompt is sent only once the session is restored, so the program is signed in when it
    // arrives.
    ASSERT_TRUE(program.read_line_until([](const std::string& l) { return l.rfind("[autostart] Session restored", 0) == 0; },
                                        60s, &seen));
    auto put = http_request("PUT", db.url() + "/sessions/" + uid + "/c/messages/" + key + ".json?auth=" + tokens.id_token,
                            json{{"role", "user"}, {"status", "pending"}, {"text", "wait"}, {"timestamp", 1}}.dump());
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_TRUE(wait_until([&] { return box.read(pid_file).has_value(); }, 60s));
    const pid_t pgid = ::getpgid(std::stoi(*box.read(pid_file)));
    ASSERT_GT(pgid, 0);

    ::kill(program.pid(), signal);
    ASSERT_TRUE(wait_until([&] { return !program.running(); }, 30s)) << "the program did not end";
    const auto status = program.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Signal 0 to a negative id sends nothing and only asks whether the group has members, so the
    // `sleep 600` helper counts as well as the shell. ESRCH alone means that none is left.
    EXPECT_TRUE(wait_until([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }, 20s))
        << "the CLI's process group outlived the program";

    auto messages = db.get_data()["sessions"][uid]["c"]["messages"];
    EXPECT_EQ(messages[key]["status"], "done");
    std::size_t stopped_answers = 0;
    for (auto& [k, v] : messages.items()) stopped_answers += v["role"] == "assistant" && v["text"] == kStoppedAnswer;
    // The first round's answer stays in the database, so the total is 1 after SIGTERM and 2 after
    // SIGINT.
    EXPECT_EQ(stopped_answers, signal == SIGTERM ? 1u : 2u);
  }
}

}  // namespace
}  // namespace farwick
