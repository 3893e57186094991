// The fixtures the relay's suites share: the Authentication emulator and the database stand-in,
// started once per suite; per test a fresh account signed in, the relay's state signed in as it and
// switched on, and the relay service on a thread pool of its own.
#pragma once

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/prompts/answer_texts.hpp"
#include "daemon/relay_service.hpp"
#include "state/app_state.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"

namespace farwick::testing {

// A log, line by line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LocalServicesSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auth = std::make_unique<AuthEmulator>();
    db = std::make_unique<DbStandin>();
  }
  static void TearDownTestSuite() {
    db.reset();
    auth.reset();
  }

  static inline std::unique_ptr<AuthEmulator> auth;
  static inline std::unique_ptr<DbStandin> db;
};

class SignedInRelaySuite : public LocalServicesSuite {
 protected:
  // A fresh account named after `tag`, signed in through the emulator at `auth_host` (the
  // emulator itself when empty); the state of a relay signed in as it and switched on, whose CLI
  // is `cli` (box.root()/claude, written by the suite).
  void sign_in(const std::string& tag, const std::string& password, std::string auth_host = {}) {
    if (auth_host.empty()) auth_host = auth->host_port();
    auth->clear_accounts();
    db->reset();
    ::setenv("FIREBASE_AUTH_EMULATOR_HOST", auth_host.c_str(), 1);
    email = unique_email(tag);
    uid = auth->create_account(email, password);
    tokens = auth->sign_in(email, password);
    cli = (box.root() / "claude").string();
    state = std::make_shared<AppState>(AppConfig{box.root().string(), cli, AuthEmulator::kApiKey, db->url()});
    run_void_task([&]() -> Task<> {
      co_await state->id_token.set(tokens.id_token);
      co_await state->uid.set(uid);
      co_await state->email.set(email);
      co_await state->refresh_token.set(tokens.refresh_token);
      co_await state->daemon_running.set(true);
    });
  }
  void TearDown() override {
    stop_relay();
    ::unsetenv("FIREBASE_AUTH_EMULATOR_HOST");
  }

  void start_relay(LoopTiming timing) {
    pool = std::make_unique<asio::thread_pool>(2);
    relay = std::make_unique<RelayService>(pool->get_executor(), state, timing);
    relay->start();
  }
  void stop_relay(std::chrono::milliseconds bound = std::chrono::seconds(90)) {
    if (!pool) return;
    if (relay) {
      EXPECT_TRUE(relay->stop_blocking(bound)) << "the loops did not end";
    }
    relay.reset();
    pool->stop();
    pool->join();
    pool.reset();
  }

  Sandbox box;
  std::string email, uid, cli;
  SignIn tokens;
  SharedState state;
  std::unique_ptr<asio::thread_pool> pool;
  std::unique_ptr<RelayService> relay;
};

}  // namespace farwick::testing
