/*
 * Follows updates from the manifest through download, signature check and unpacking to the
 * replaced program file. Each table row serves its own package and manifest, runs a full check and
 * compares the last logged line with the expected one. The installed copy is then run: the new
 * program exits 42, the untouched one 0. A second test replaces two programs from one package.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "updates/update_flow_support.hpp"

namespace farwick {
namespace {

using namespace update_test;

// Mode 0700 differs from the 0755 of the installed copy, so the test can tell whose mode the
// replaced file ends up with.
std::string good_package() { return make_tar_gz({file_entry("farwick", kNewProgram, 0700)}); }

// The fixed seed gives the same bytes on every run. Random content hardly compresses, so the
// package stays about as large as its input.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(UpdateInstall, InstallsOnlyAWellSignedPackage) {
  // Two separate key pairs; the settings carry the public half of `key`, so anything signed by
  // `other_key` must be refused.
  MinisignKey key, other_key;
  const std::string package = good_package();
  const std::string prehashed = key.sign(package, false, "timestamp:1 file:farwick.tar.gz");

  struct Case {
    const char* name;
    std::string package;    // what the host serves
    std::string signature;  // .minisig text, put in the manifest as base64
    // Empty means the served package, a leading slash means a path on the test host, and anything
    // else is taken as a full address.
    std::string package_url = "";  // instead of the served package
    // Empty keeps the key's own public key, so "-" is the mark for a setting that is really empty.
    std::string pubkey = "";       // instead of the key's public key (base64)
    std::size_t max_package_size = std::size_t{512} << 20;
    std::string last_line;  // "BASE" stands for the server's address
  };
  std::string changed = package;
  // Flips one bit in the middle and keeps the length, so the contents alone differ from what was
  // signed.
  changed[changed.size() / 2] ^= 0x01;
  // A .minisig text has four lines: untrusted comment, signature, trusted comment, and a second
  // signature that covers the trusted comment.
  auto sig_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }(prehashed);
  // Only the third line changes. The package signature still matches, so the failure has to come
  // from the signature over the comment.
  const std::string comment_changed =
      sig_lines[0] + "\n" + sig_lines[1] + "\ntrusted comment: timestamp:2 file:farwick.tar.gz\n" + sig_lines[3] + "\n";
  // This text and the two archives below are signed with the right key, so they pass the signature
  // check and fail in the unpacking step.
  const std::string not_tar = "this is not an archive";
  const std::string no_program = make_tar_gz({file_entry("something-else", kNewProgram)});
  const std::string escaping = make_tar_gz(
      {file_entry("farwick", kNewProgram), symlink_entry("lib", "../../etc")});
  // 8192 random bytes stay above the 4096 byte bound of their row even after gzip.
  const std::string big = make_tar_gz({file_entry("farwick", random_bytes(8192))});
  const std::string installed = "[updater] Update installed, restart to apply";
  const std::string error = "[updater] Install error: ";

  // Expected lines are compared as prefixes. The size-bound row relies on this: its text stops at
  // "BASE/pkg", before the row's index in the file name.
  const std::vector<Case> cases = {
      {"prehashed signature", package, prehashed, "", "", std::size_t{512} << 20, installed},
      {"legacy signature", package, key.sign(package, true), "", "", std::size_t{512} << 20, installed},
      {"package missing", package, prehashed, "/status/404", "", std::size_t{512} << 20,
       error + "Download request failed with status: 404 Not Found"},
      {"package host fails", package, prehashed, "/status/500", "", std::size_t{512} << 20,
       error + "Download request failed with status: 500 Internal Server Error"},
      {"package host gives no answer", package, prehashed, "/hangup", "", std::size_t{512} << 20,
       error + "error sending request for url (BASE/hangup)"},
      {"package changed after signing", changed, prehashed, "", "", std::size_t{512} << 20,
       error + "the update signature does not match the package"},
      {"package changed after legacy signing", changed, key.sign(package, true), "", "", std::size_t{512} << 20,
       error + "the update signature does not match the package"},
      {"signed by another key", package, other_key.sign(package), "", "", std::size_t{512} << 20,
       error + "the update was signed by another key"},
      {"trusted comment changed", package, comment_changed, "", "", std::size_t{512} << 20,
       error + "the trusted comment of the update signature is not authentic"},
      {"public key setting not base64", package, prehashed, "", "!!not base64!!", std::size_t{512} << 20,
       error + "the update public key could not be decoded"},
      {"public key setting empty", package, prehashed, "", "-", std::size_t{512} << 20,
       error + "the update public key could not be decoded"},
      {"signed bytes that are not a package", not_tar, key.sign(not_tar), "", "", std::size_t{512} << 20,
       error + "the update package could not be unpacked: not a gzip-compressed tar archive"},
      {"package without the program", no_program, key.sign(no_program), "", "", std::size_t{512} << 20,
       error + "the update package has no file named `farwick` at its top level"},
      {"package with a symlink leading out", escaping, key.sign(escaping), "", "", std::size_t{512} << 20,
       error + "the update package could not be unpacked: archive entry links outside the package: lib -> ../../etc"},
      {"package over the size bound", big, key.sign(big), "", "", 4096,
       error + "response body too large for url (BASE/pkg"},
      {"package over plain http to a remote host", package, prehashed, "http://updates.example.com/p.tar.gz", "",
       std::size_t{512} << 20, error + "the update package must be fetched over https: http://updates.example.com/p.tar.gz"},
  };

  ReleaseServer server;
  const std::string base = server.url("");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    InstalledProgram program;
    const std::string package_name = "pkg" + std::to_string(i) + ".tar.gz";
    server.put(package_name, c.package);
    std::string url = c.package_url.empty() ? server.url("/" + package_name)
                      : c.package_url.starts_with("/") ? server.url(c.package_url)
                                                       : c.package_url;
    const std::string manifest_name = "latest" + std::to_string(i) + ".json";
    // The manifest carries the whole .minisig text as base64, comment lines included.
    server.put(manifest_name, manifest_json("0.2.0", "{" + platform_entry("linux-x86_64-tar", url, base64(c.signature)) + "}"));
    auto settings = test_settings({server.url("/" + manifest_name)}, key.pubkey_base64(), program.path());
    if (!c.pubkey.empty()) settings.pubkey_base64 = c.pubkey == "-" ? "" : c.pubkey;
    settings.max_package_size = c.max_package_size;

    auto out = run_check(settings);

    // A failed install is not a failed check: every row finds 0.2.0, and the reason for a refusal
    // shows up only in the second log line.
    ASSERT_TRUE(out.result) << out.result.error();
    EXPECT_EQ(out.result.value(), std::optional<std::string>("0.2.0"));
    ASSERT_EQ(out.log.size(), 2u);
    EXPECT_EQ(out.log[0], "[updater] Update available: v0.2.0");
    std::string expected = c.last_line;
    if (auto at = expected.find("BASE"); at != std::string::npos) expected.replace(at, 4, base);
    // Cuts the logged line to the expected length before comparing; the full line is printed on a
    // mismatch.
    EXPECT_EQ(out.log[1].substr(0, expected.size()), expected) << out.log[1];
    if (c.last_line == installed) {
      EXPECT_EQ(read_file(program.path()), kNewProgram);
      // The installed program's mode stays, whatever mode the package gave the file.
      EXPECT_EQ(fs::status(program.path()).permissions(), fs::perms(0755));
      EXPECT_EQ(run_process({program.path().string()}), 42);
    } else {
      EXPECT_EQ(read_file(program.path()), program.original());
      // The installed copy is /bin/true, so exit code 0 shows that the old program still runs
      // after a refused update.
      EXPECT_EQ(run_process({program.path().string()}), 0);
    }
    // No download or half-unpacked file may stay beside the program, whether the install worked or
    // not.
    EXPECT_EQ(program.folder_listing(), std::vector<std::string>{"farwick"});
  }

  // Looks at row 0, which downloads the served package. The flag stays false if that request never
  // came, so a missing download fails as well.
  bool package_asked_as_bytes = false;
  for (auto& r : server.requests()) {
    if (r.path == "/pkg0.tar.gz") package_asked_as_bytes = r.accept == "application/octet-stream";
  }
  EXPECT_TRUE(package_asked_as_bytes);
}

// A signed release that carries the tray program too replaces both through the real download.
TEST(UpdateInstall, InstallsEveryProgramOfASignedRelease) {
  MinisignKey key;
  InstalledProgram program;
  // The second program sits in the same folder as the first, under the name it has in the package.
  const fs::path tray = program.path().parent_path() / "farwick-tray";
  fs::copy_file("/bin/true", tray);
  const std::string package =
      make_tar_gz({file_entry("farwick", kNewProgram, 0700), file_entry("farwick-tray", "#!/bin/sh\nexit 43\n")});
  ReleaseServer server;
  server.put("pkg.tar.gz", package);
  server.put("latest.json", manifest_json("0.2.0", "{" + platform_entry("linux-x86_64-tar", server.url("/pkg.tar.gz"),
                                                                      base64(key.sign(package))) + "}"));

  // The install path names the tray program, yet `farwick` beside it has to be replaced too.
  auto out = run_check(test_settings({server.url("/latest.json")}, key.pubkey_base64(), tray));

  ASSERT_TRUE(out.result) << out.result.error();
  ASSERT_EQ(out.log.size(), 2u);
  EXPECT_EQ(out.log[1], "[updater] Update installed, restart to apply");
  // The different exit codes, 42 and 43, prove that each file got its own contents.
  EXPECT_EQ(run_process({program.path().string()}), 42);
  EXPECT_EQ(run_process({tray.string()}), 43);
  auto names = program.folder_listing();
  // A directory iterator gives names in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"farwick", "farwick-tray"}));
}

}  // namespace
}  // namespace farwick
