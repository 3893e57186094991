// The core's update checks: one at a time and shared, a release installed once, scheduled checks
// that repeat and stop. Against the release host stand-in, with packages signed by minisign.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "platform/runtime.hpp"
#include "support/sandbox.hpp"
#include "updates/update_flow_support.hpp"
#include "updates/update_service.hpp"

namespace farwick {
namespace {

using namespace update_test;
using namespace std::chrono_literals;
using Outcome = UpdateService::Outcome;

// A signed release 0.2.0 on the host, the installed program it replaces, and the lines logged.
class Release {
 public:
  Release() {
    server.put("pkg.tar.gz", package);
    put_manifest("latest.json", "/pkg.tar.gz");
  }

  void put_manifest(const std::string& name, const std::string& package_path) {
    server.put(name, manifest_json("0.2.0", "{" + platform_entry("linux-x86_64-tar", server.url(package_path),
                                                                 base64(key.sign(package))) + "}"));
  }

  // Settings for a manifest at `path` on the host, logging into this object.
  UpdateSettings settings(const std::string& path) {
    auto s = test_settings({server.url(path)}, key.pubkey_base64(), program.path());
    s.log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
    return s;
  }

  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::size_t logged(const std::string& line) {
    auto l = log();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
  }
  std::size_t requests_for(const std::string& path) const {
    auto seen = server.requests();
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const ReleaseServer::Seen& r) { return r.path == path; }));
  }
  bool installed() const { return read_file(program.path()) == kNewProgram; }

  MinisignKey key;
  ReleaseServer server;
  InstalledProgram program;
  const std::string package = make_tar_gz({file_entry("farwick", kNewProgram, 0700)});

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const std::string kInstalled = "[updater] Update installed, restart to apply";

// Starts service.check() as a task on the runtime; its answer comes through the future.
std::future<Outcome> start_check(UpdateService& service, Runtime& runtime) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto answer = done->get_future();
  asio::co_spawn(runtime.executor(), [&service, done]() -> Task<> { done->set_value(co_await service.check()); },
                 asio::detached);
  return answer;
}

Outcome answer_of(std::future<Outcome>& f, std::chrono::seconds deadline = 60s) {
  if (f.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the check did not end in time";
    return Error{"timed out"};
  }
  return f.get();
}

TEST(UpdateService, ACallWhileACheckRunsGetsItsAnswerAndTheReleaseIsInstalledOnce) {
  Release release;
  Runtime runtime;
  UpdateService service(runtime.executor(), [&] { return release.settings("/slow/800/latest.json"); });

  auto first = start_check(service, runtime);
  ASSERT_TRUE(testing::wait_for([&] { return release.requests_for("/slow/800/latest.json") == 1; }, 30s));
  auto second = start_check(service, runtime);  // while the first waits for the slow host
  const Outcome a = answer_of(first), b = answer_of(second);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a.value(), std::optional<std::string>("0.2.0"));
  EXPECT_EQ(b.value(), a.value());
  EXPECT_EQ(release.requests_for("/slow/800/latest.json"), 1u) << "the second call fetched the manifest itself";

  ASSERT_TRUE(testing::wait_for([&] { return release.logged(kInstalled) == 1; }, 60s));
  EXPECT_TRUE(release.installed());

  // A later check asks the host again and gives the same answer, but installs nothing more.
  auto third = start_check(service, runtime);
  const Outcome c = answer_of(third);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c.value(), std::optional<std::string>("0.2.0"));
  EXPECT_EQ(release.requests_for("/slow/800/latest.json"), 2u);
  EXPECT_EQ(release.requests_for("/pkg.tar.gz"), 1u) << "the package was downloaded again";
  EXPECT_EQ(release.logged("[updater] Update available: v0.2.0"), 2u);
  EXPECT_EQ(release.logged(kInstalled), 1u);
}

TEST(UpdateService, AnInstallThatFailedIsTriedAgainByTheNextCheck) {
  Release release;
  release.put_manifest("later.json", "/later.tar.gz");  // not on the host yet: 404
  Runtime runtime;
  UpdateService service(runtime.executor(), [&] { return release.settings("/later.json"); });

  auto first = start_check(service, runtime);
  ASSERT_TRUE(answer_of(first));
  ASSERT_TRUE(testing::wait_for([&] {
    return release.logged("[updater] Install error: Download request failed with status: 404 Not Found") == 1;
  }, 60s));
  EXPECT_FALSE(release.installed());

  release.server.put("later.tar.gz", release.package);
  auto second = start_check(service, runtime);
  ASSERT_TRUE(answer_of(second));
  ASSERT_TRUE(testing::wait_for([&] { return release.logged(kInstalled) == 1; }, 60s));
  EXPECT_TRUE(release.installed());
  EXPECT_EQ(release.requests_for("/later.tar.gz"), 2u);
}

TEST(UpdateService, AReleaseItMayNotInstallIsOnlyReported) {
  struct Case {
    const char* name;
    bool install;
    bool packaged;
    std::string news;
  };
  const std::vector<Case> cases = {
      {"installing switched off", false, false, "0.2.0 (not installed: autoUpdate is off in relay.json)"},
      {"owned by the package manager", true, true, "0.2.0 (install it with your package manager)"},
      {"both", false, true, "0.2.0 (install it with your package manager)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release;
    TempDir marker_dir;
    write_file(marker_dir / "marker", release.program.path().string() + "\n");
    Runtime runtime;
    UpdateService service(runtime.executor(), [&] {
      auto s = release.settings("/latest.json");
      s.install = c.install;
      if (c.packaged) s.package_marker = marker_dir / "marker";
      return s;
    });
    auto check = start_check(service, runtime);
    const Outcome answer = answer_of(check);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer.value(), std::optional<std::string>(c.news));
    EXPECT_EQ(release.log(), std::vector<std::string>{"[updater] Update available: v" + c.news});
    EXPECT_EQ(release.requests_for("/pkg.tar.gz"), 0u);
    EXPECT_FALSE(release.installed());
  }
}

TEST(UpdateService, ScheduledChecksRepeatInstallOnceAndEndWhenStopped) {
  Release release;
  Runtime runtime;
  UpdateService service(runtime.executor(), [&] { return release.settings("/latest.json"); }, UpdateTiming{20ms, 50ms});
  service.start(true);
  service.start(true);  // a second start while they run changes nothing
  ASSERT_TRUE(testing::wait_for([&] { return release.requests_for("/latest.json") >= 4; }, 60s));
  ASSERT_TRUE(testing::wait_for([&] { return release.logged(kInstalled) == 1; }, 60s));
  EXPECT_TRUE(release.installed());

  service.stop();
  // A check already under way when the stop came may still reach the host; none after it.
  std::this_thread::sleep_for(300ms);
  const std::size_t after_stop = release.requests_for("/latest.json");
  std::this_thread::sleep_for(500ms);  // ten intervals
  EXPECT_EQ(release.requests_for("/latest.json"), after_stop);
  EXPECT_EQ(release.requests_for("/pkg.tar.gz"), 1u);
  EXPECT_EQ(release.logged(kInstalled), 1u);
}

TEST(UpdateService, OneScheduledCheckPerStartAndAFailedOneIsLogged) {
  Release release;
  Runtime runtime;
  UpdateService service(runtime.executor(), [&] { return release.settings("/status/500"); }, UpdateTiming{10ms, 10ms});
  service.start(false);
  const std::string failed = "[updater] Update check failed: Could not fetch a valid release JSON from the remote";
  ASSERT_TRUE(testing::wait_for([&] { return release.logged(failed) == 1; }, 60s));
  std::this_thread::sleep_for(300ms);  // thirty intervals: a repeating schedule would have asked again
  EXPECT_EQ(release.requests_for("/status/500"), 1u);
}

TEST(UpdateService, AStopCutsACheckShortAndAWaitingCallChecksItself) {
  Release release;
  Runtime runtime;
  std::atomic<bool> slow{true};
  // Report-only: an install would still be downloading when the test ends.
  UpdateService service(runtime.executor(), [&] {
    auto s = release.settings(slow ? "/slow/120000/latest.json" : "/latest.json");
    s.install = false;
    return s;
  }, UpdateTiming{0ms, 24h});
  service.start(false);
  ASSERT_TRUE(testing::wait_for([&] { return release.requests_for("/slow/120000/latest.json") == 1; }, 30s));
  slow = false;
  auto waiting = start_check(service, runtime);  // waits for the slow check's turn
  service.stop();
  const Outcome answer = answer_of(waiting, 30s);  // well before the slow host would answer
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer.value(), std::optional<std::string>("0.2.0 (not installed: autoUpdate is off in relay.json)"));
  for (const auto& line : release.log()) EXPECT_EQ(line.find("check failed"), std::string::npos) << line;
}

}  // namespace
}  // namespace farwick
