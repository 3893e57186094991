/*
 * Feeds JSON bodies to the manifest reader and compares the version or the exact error text. A
 * manifest either lists packages under `platforms` or gives one `url` and `signature` at the top
 * level. Reading comes first and checks the fields; picking then goes through the platform keys in
 * order and takes the first usable entry. An unusable platform entry is therefore no reading error
 * and shows up only when nothing can be picked.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updates/release_manifest.hpp"

namespace farwick {
namespace {

// A piece of an object without outer braces, so that the cases can put other fields before it. Its
// url and signature are present, which leaves the field under test as the only thing that can
// fail.
constexpr const char* kPlatforms = R"("platforms": {"linux-x86_64": {"url": "https://h/p.tar.gz", "signature": "c2ln"}})";

TEST(UpdateManifest, ReadsFieldsOrSaysWhichDoesNotFit) {
  struct Case {
    std::string body;
    std::string version;  // expected version, or
    std::string error;    // expected error text
  };
  // As a `std::string` it can be joined to the literals with `+`, which two plain C strings do not
  // allow.
  const std::string p = kPlatforms;
  // Leading `v`s are all stripped, so `vv0.2.0-rc.1+b` reads as `0.2.0-rc.1+b`, and `name` stands
  // in for a missing `version`. A null optional field counts as absent, while a wrong type is an
  // error. For dates, February 29 exists in 2024 but not in 2023, second 60 is allowed for leap
  // seconds, a space may replace the `T`, and the offset is required. Without `platforms`, a
  // missing `url` is reported before a missing `signature`.
  const Case cases[] = {
      {"{\"version\": \"0.2.0\", " + p + "}", "0.2.0", ""},
      {"{\"version\": \"vv0.2.0-rc.1+b\", " + p + "}", "0.2.0-rc.1+b", ""},
      {"{\"name\": \"v1.0.0\", " + p + "}", "1.0.0", ""},
      {"{\"version\": \"0.2.0\", \"notes\": \"n\", \"pub_date\": \"2024-02-29T23:59:60.123Z\", " + p + "}", "0.2.0", ""},
      {"{\"version\": \"0.2.0\", \"pub_date\": \"2024-05-01 12:30:00+02:00\", " + p + "}", "0.2.0", ""},
      {"{\"version\": \"0.2.0\", \"pub_date\": null, \"notes\": null, " + p + "}", "0.2.0", ""},
      {R"({"version": "0.2.0", "url": "https://h/p.tar.gz", "signature": "c2ln"})", "0.2.0", ""},
      {"{" + p + "}", "", "the `version` field was not set on the updater response"},
      {"{\"version\": 2, " + p + "}", "", "the `version` field is not a string in the updater response"},
      {"{\"version\": \"0.2\", " + p + "}", "", "the `version` field is not a semantic version: 0.2"},
      {"{\"version\": \"0.2.0\", \"notes\": 5, " + p + "}", "", "the `notes` field is not a string in the updater response"},
      {"{\"version\": \"0.2.0\", \"pub_date\": \"2023-02-29T00:00:00Z\", " + p + "}", "",
       "the `pub_date` field is not an RFC 3339 date-time: 2023-02-29T00:00:00Z"},
      {"{\"version\": \"0.2.0\", \"pub_date\": \"2024-05-01T12:30:00\", " + p + "}", "",
       "the `pub_date` field is not an RFC 3339 date-time: 2024-05-01T12:30:00"},
      {"{\"version\": \"0.2.0\", \"pub_date\": \"May 1 2024\", " + p + "}", "",
       "the `pub_date` field is not an RFC 3339 date-time: May 1 2024"},
      {R"({"version": "0.2.0"})", "", "the `url` field was not set on the updater response"},
      {R"({"version": "0.2.0", "url": "https://h/p.tar.gz"})", "", "the `signature` field was not set on the updater response"},
      {R"({"version": "0.2.0", "platforms": []})", "", "the `platforms` field is not an object in the updater response"},
      {R"(["0.2.0"])", "", "the updater response is not a JSON object"},
  };
  for (auto& c : cases) {
    // `parse` throws on malformed JSON, so the bodies here are all well-formed and only their
    // fields are in question.
    auto m = read_release_manifest(nlohmann::json::parse(c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.body << ": " << m.error();
      EXPECT_EQ(m->version, c.version) << c.body;
    } else {
      ASSERT_FALSE(m) << c.body;
      EXPECT_EQ(m.error(), c.error) << c.body;
    }
  }
}

TEST(UpdateManifest, PicksTheFirstKeyWithUrlAndSignature) {
  // The key that names the package kind comes before the general one. The cases below depend on
  // this order, so a difference ends the test here.
  const auto keys = platform_keys("linux", "x86_64", "tar");
  ASSERT_EQ(keys, (std::vector<std::string>{"linux-x86_64-tar", "linux-x86_64"}));
  // The message lists the keys that were tried, in order, and not the ones the manifest offers.
  const std::string none =
      "None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found in the response "
      "`platforms` object";
  struct Case {
    const char* platforms;
    const char* url;  // expected, or the "none" error when empty
  };
  // An entry without a signature, or one that is a string and not an object, is passed over: the
  // specific key then gives way to `linux-x86_64` and url `B`. With no second key to fall back on,
  // the same entry leads to the error.
  const Case cases[] = {
      {R"({"linux-x86_64-tar": {"url": "A", "signature": "s"}, "linux-x86_64": {"url": "B", "signature": "s"}})", "A"},
      {R"({"linux-x86_64": {"url": "B", "signature": "s"}})", "B"},
      {R"({"linux-x86_64-tar": {"url": "A"}, "linux-x86_64": {"url": "B", "signature": "s"}})", "B"},
      {R"({"linux-x86_64-tar": "A", "linux-x86_64": {"url": "B", "signature": "s"}})", "B"},
      {R"({"linux-x86_64-tar": {"url": "A"}})", ""},
      {R"({"darwin-aarch64": {"url": "A", "signature": "s"}, "linux-aarch64": {"url": "A", "signature": "s"}})", ""},
      {R"({})", ""},
  };
  for (auto& c : cases) {
    auto body = nlohmann::json::parse(std::string(R"({"version": "0.2.0", "platforms": )") + c.platforms + "}");
    auto m = read_release_manifest(body);
    // Reading must succeed even for unusable or empty `platforms`; the failure belongs to
    // `pick_package`.
    ASSERT_TRUE(m) << m.error();
    auto picked = pick_package(m.value(), keys);
    // Tests the first character: an empty url in the table means that nothing should be picked.
    if (*c.url) {
      ASSERT_TRUE(picked) << c.platforms << ": " << picked.error();
      EXPECT_EQ(picked->url, c.url);
    } else {
      ASSERT_FALSE(picked) << c.platforms;
      EXPECT_EQ(picked.error(), none);
    }
  }
}

TEST(UpdateManifest, SinglePackageManifestFitsEveryPlatform) {
  // There is no `platforms` object, so the keys passed below match nothing in the manifest, and
  // the top-level package must be returned for them all the same.
  auto m = read_release_manifest(nlohmann::json::parse(R"({"version": "1.0.0", "url": "U", "signature": "S"})"));
  ASSERT_TRUE(m);
  auto picked = pick_package(m.value(), platform_keys("darwin", "aarch64", "app"));
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->url, "U");
  EXPECT_EQ(picked->signature, "S");
}

}  // namespace
}  // namespace farwick
