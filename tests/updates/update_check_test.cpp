/*
 * Runs whole update checks against a local release host and compares the result, the logged lines
 * and the requests the host received. The table test turns each row into files and addresses on
 * that host, passes the addresses to run_check with a fresh copy of an installed program, and then
 * confirms that this copy is untouched. One host serves all rows and its request log keeps
 * growing, so manifest names and package addresses carry the row's index. Two smaller tests cover
 * address templates with request headers, and the default settings.
 */
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "platform/http_client.hpp"
#include "updates/update_flow_support.hpp"

namespace farwick {
namespace {

using namespace update_test;

// How one endpoint answers.
struct Answer {
  // Selects how `text` is read when the endpoint address is built; Hangup ignores it.
  enum Kind { Body, Status, Hangup, Url } kind;
  std::string text;  // the body, the status number or the full address
};
Answer serve(std::string body) { return {Answer::Body, std::move(body)}; }
Answer status(int code) { return {Answer::Status, std::to_string(code)}; }
Answer hangup() { return {Answer::Hangup, ""}; }
Answer address(std::string url) { return {Answer::Url, std::move(url)}; }

// Nothing is a successful check with an empty optional, Found a successful check with a version,
// Fails an error result. Found also expects a failed install in the log, which does not turn the
// result into an error.
enum class Expect { Nothing, Found, Fails };

// Every manifest names its package at "PKG": a per-case address that answers 404, so an install
// started by a found update fails without touching the installed program.
std::string newer(const std::string& version, const std::string& key = "linux-x86_64-tar") {
  // The given key is the sole entry under `platforms`, so a key that does not fit leaves nothing
  // to fall back on. Whether the version really is newer depends on the 0.1.0 that test_settings
  // sets as the running one.
  return manifest_json(version, "{" + platform_entry(key, "PKG", "c2ln") + "}");
}

TEST(UpdateCheck, AnswersEachKindOfReleaseResponse) {
  // The keys appear from most to least specific, built from the target, arch and bundle type that
  // test_settings sets.
  const std::string none =
      "None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found in the response "
      "`platforms` object";
  struct Case {
    const char* name;
    std::vector<Answer> endpoints;
    Expect expect;
    std::string value;  // the version found, or the error text ("BASE" stands for the server's address)
  };
  // Rows with two endpoints pin down when the search goes on: after an error status, no answer or
  // a bad manifest field the next endpoint is asked, while a 204 or a body that is not JSON ends
  // it. They also fix which error survives: a lost connection replaces an earlier manifest error,
  // and a later error status does not replace the lost connection.
  const std::vector<Case> cases = {
      {"204 means no update", {status(204)}, Expect::Nothing, ""},
      {"same version", {serve(newer("0.1.0"))}, Expect::Nothing, ""},
      {"older version", {serve(newer("0.0.9"))}, Expect::Nothing, ""},
      {"pre-release of the running version", {serve(newer("v0.1.0-rc.1"))}, Expect::Nothing, ""},
      {"same version with other build metadata", {serve(newer("0.1.0+build.9"))}, Expect::Nothing, ""},
      {"v-prefixed newer version", {serve(newer("v0.2.0"))}, Expect::Found, "0.2.0"},
      {"several leading v's", {serve(newer("vv0.2.0"))}, Expect::Found, "0.2.0"},
      {"newer pre-release", {serve(newer("0.1.1-beta.1"))}, Expect::Found, "0.1.1-beta.1"},
      {"name in place of version", {serve(R"({"name": "v0.3.0", "url": "PKG", "signature": "c2ln"})")},
       Expect::Found, "0.3.0"},
      {"key without the package-kind word", {serve(newer("0.2.0", "linux-x86_64"))}, Expect::Found, "0.2.0"},
      {"single-package manifest", {serve(R"({"version": "0.2.0", "url": "PKG", "signature": "c2ln"})")},
       Expect::Found, "0.2.0"},
      {"no platform key fits", {serve(newer("0.2.0", "linux-aarch64"))}, Expect::Fails, none},
      {"body that is not JSON fails at once", {serve("<html>oops</html>"), serve(newer("0.2.0"))}, Expect::Fails,
       kDecodeError},
      {"no url", {serve(R"({"version": "0.2.0"})")}, Expect::Fails,
       "the `url` field was not set on the updater response"},
      {"url without signature", {serve(R"({"version": "0.2.0", "url": "PKG"})")}, Expect::Fails,
       "the `signature` field was not set on the updater response"},
      {"version that is not semantic", {serve(newer("0.2"))}, Expect::Fails,
       "the `version` field is not a semantic version: 0.2"},
      {"bad pub_date alone",
       {serve(R"({"version": "0.2.0", "pub_date": "yesterday", "url": "PKG", "signature": "c2ln"})")},
       Expect::Fails, "the `pub_date` field is not an RFC 3339 date-time: yesterday"},
      {"bad pub_date, then a good manifest",
       {serve(R"({"version": "0.2.0", "pub_date": "yesterday", "url": "PKG", "signature": "c2ln"})"),
        serve(newer("0.4.0"))},
       Expect::Found, "0.4.0"},
      {"server error, then a good manifest", {status(500), serve(newer("0.2.0"))}, Expect::Found, "0.2.0"},
      {"404, then 204", {status(404), status(204)}, Expect::Nothing, ""},
      {"204 ends the search", {status(204), serve("not json")}, Expect::Nothing, ""},
      {"every endpoint answers an error status", {status(500), status(404)}, Expect::Fails,
       "Could not fetch a valid release JSON from the remote"},
      {"no answer, then an error status", {hangup(), status(503)}, Expect::Fails,
       "error sending request for url (BASE/hangup)"},
      {"a manifest error, then no answer", {serve(R"({"version": "0.2.0"})"), hangup()}, Expect::Fails,
       "error sending request for url (BASE/hangup)"},
      {"no answer, then a good manifest", {hangup(), serve(newer("0.2.0"))}, Expect::Found, "0.2.0"},
      {"plain http to a remote host", {address("http://updates.example.com/latest.json?k=1")}, Expect::Fails,
       "the update endpoint must be fetched over https: http://updates.example.com/latest.json"},
      {"no endpoints", {}, Expect::Fails, "Could not fetch a valid release JSON from the remote"},
  };

  ReleaseServer server;
  // An empty path gives just scheme, host and port, the part that "BASE" stands for in expected
  // errors.
  const std::string base = server.url("");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    InstalledProgram program;
    // The query makes the address unique: row 5 gets /status/404?case=5. With a shared address, a
    // fetch logged for an earlier row would count for this one too.
    const std::string package_path = "/status/404?case=" + std::to_string(i);
    std::vector<std::string> endpoints;
    for (std::size_t j = 0; j < c.endpoints.size(); ++j) {
      const Answer& a = c.endpoints[j];
      switch (a.kind) {
        case Answer::Body: {
          // Row 17, second endpoint, becomes case17-1.json.
          const std::string name = "case" + std::to_string(i) + "-" + std::to_string(j) + ".json";
          std::string body = a.text;
          // Replaces the first "PKG" only, which is enough because a body names at most one
          // package. Bodies without it are served unchanged.
          if (auto at = body.find("PKG"); at != std::string::npos) body.replace(at, 3, server.url(package_path));
          server.put(name, body);
          endpoints.push_back(server.url("/" + name));
          break;
        }
        case Answer::Status:
          endpoints.push_back(server.url("/status/" + a.text));
          break;
        case Answer::Hangup:
          endpoints.push_back(server.url("/hangup"));
          break;
        case Answer::Url:
          endpoints.push_back(a.text);
          break;
      }
    }

    // A started install has ended when this returns, so the log, the request list and the program
    // file can be read without waiting.
    auto out = run_check(test_settings(endpoints, "", program.path()));

    std::string expected_error = c.value;
    if (auto at = expected_error.find("BASE"); at != std::string::npos) expected_error.replace(at, 4, base);
    bool package_fetched = false;
    // Logged paths include the query, so the comparison tells this row's package from the others.
    for (auto& r : server.requests()) package_fetched |= r.path == package_path;
    switch (c.expect) {
      case Expect::Nothing:
        // A failed ASSERT leaves the whole test, so later rows do not run; it guards the value()
        // call below.
        ASSERT_TRUE(out.result) << out.result.error();
        EXPECT_FALSE(out.result.value());
        EXPECT_TRUE(out.log.empty());
        EXPECT_FALSE(package_fetched);
        break;
      case Expect::Found:
        ASSERT_TRUE(out.result) << out.result.error();
        EXPECT_EQ(out.result.value(), std::optional<std::string>(c.value));
        // Exact match: both lines, in this order and nothing more.
        EXPECT_EQ(out.log, (std::vector<std::string>{
                               "[updater] Update available: v" + c.value,
                               "[updater] Install error: Download request failed with status: 404 Not Found"}));
        EXPECT_TRUE(package_fetched);
        break;
      case Expect::Fails:
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error(), expected_error);
        EXPECT_TRUE(out.log.empty());
        EXPECT_FALSE(package_fetched);
        break;
    }
    // Holds for every outcome, including the failed install of a Found row; the listing below also
    // rules out leftover temporary files.
    EXPECT_EQ(read_file(program.path()), program.original());
    EXPECT_EQ(program.folder_listing(), std::vector<std::string>{"farwick"});
  }
}

TEST(UpdateCheck, FillsTemplateWordsAndAsksForJson) {
  ReleaseServer server;
  // put() does not create folders, so the path that the filled template leads to has to exist
  // first.
  fs::create_directories(server.root() / "linux/x86_64/tar");
  server.put("linux/x86_64/tar/0.1.0+b.7.json", newer("0.1.0"));
  InstalledProgram program;
  // The template words come with plain braces and with percent-encoded ones, in upper and lower
  // case hex, in the path and in the query.
  auto settings = test_settings(
      {server.url("/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}/{{current_version}}.json?t=%7b%7btarget%7d%7d")},
      "", program.path());
  // Build metadata does not count in the comparison, so the served 0.1.0 is no update. The plus
  // sign shows how the version is escaped.
  settings.current_version = "0.1.0+b.7";

  auto out = run_check(settings);
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_FALSE(out.result.value());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The plus sign of the version arrives as %2B in the path, while the user agent below carries it
  // unescaped.
  EXPECT_EQ(seen[0].path, "/linux/x86_64/tar/0.1.0%2Bb.7.json?t=linux");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].user_agent, "farwick-updater/0.1.0+b.7");
}

TEST(UpdateCheck, DefaultSettingsPointAtTheRunningProgram) {
  auto s = default_update_settings();
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_TRUE(s.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(s.endpoints[0].ends_with("/releases/latest.json"));
  EXPECT_EQ(s.current_version, build::version);
  EXPECT_EQ(s.target, "linux");
  EXPECT_EQ(s.bundle_type, "tar");
  // Compares file identity, not path text, so the /proc link and the real path of the test binary
  // count as equal.
  EXPECT_TRUE(fs::equivalent(s.install_path, "/proc/self/exe"));
}

}  // namespace
}  // namespace farwick
