// The replay guard: a message runs once, across restarts; storage stays bounded by time and count,
// and whatever it forgets it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "crypto/ran_messages.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using testing::Sandbox;

constexpr std::int64_t kNow = 1765900000000;
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

std::string push_id(std::int64_t ms, char last = 'a') {
  static constexpr char kLetters[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  std::string k(20, 'x');
  for (int i = 7; i >= 0; --i, ms /= 64) k[i] = kLetters[ms % 64];
  k[19] = last;
  return k;
}

TEST(RanMessages, AdmitsOnceRefusesAgainAndRefusesWhatItCannotJudge) {
  RanMessages ran;
  const auto id = push_id(kNow - 1000);
  EXPECT_EQ(ran.check(id, kNow), ReplayVerdict::Fresh);
  EXPECT_EQ(ran.admit(id, kNow), ReplayVerdict::Fresh);
  EXPECT_EQ(ran.admit(id, kNow), ReplayVerdict::AlreadyRan);
  EXPECT_EQ(ran.admit(push_id(kNow - 1000, 'b'), kNow), ReplayVerdict::Fresh);  // same millisecond
  EXPECT_EQ(ran.admit(push_id(kNow - 31 * kDay), kNow), ReplayVerdict::TooOld);
  EXPECT_EQ(ran.admit(push_id(kNow + kDay), kNow), ReplayVerdict::Fresh);  // a phone's clock ahead
  EXPECT_EQ(ran.admit("-Ogbptg-abcdefghijk!", kNow), ReplayVerdict::NotAPushId);
  EXPECT_EQ(ran.admit("conv-1", kNow), ReplayVerdict::NotAPushId);
  EXPECT_EQ(ran.size(), 3u);
}

TEST(RanMessages, ForgetsOnlyBelowAFloorThatNeverFalls) {
  RanMessages ran;
  const auto old = push_id(kNow - 20 * kDay);
  ASSERT_EQ(ran.admit(old, kNow), ReplayVerdict::Fresh);
  // Eleven days later the old key falls out: refused as too old, never run again.
  ASSERT_EQ(ran.admit(push_id(kNow + 11 * kDay), kNow + 11 * kDay), ReplayVerdict::Fresh);
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran.check(old, kNow + 11 * kDay), ReplayVerdict::TooOld);
  // The clock set back does not bring it back.
  EXPECT_EQ(ran.check(old, kNow), ReplayVerdict::TooOld);
  EXPECT_EQ(ran.floor_ms(), kNow + 11 * kDay - kReplayHorizonMs);
}

TEST(RanMessages, AtCapacityDropsTheOldestAndRefusesThem) {
  RanMessages ran(0, 3);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ran.admit(push_id(kNow - 100 + i), kNow), ReplayVerdict::Fresh);
  EXPECT_EQ(ran.size(), 3u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ran.check(push_id(kNow - 100 + i), kNow), ReplayVerdict::TooOld) << i;
  for (int i = 2; i < 5; ++i) EXPECT_EQ(ran.check(push_id(kNow - 100 + i), kNow), ReplayVerdict::AlreadyRan) << i;
  // Two keys of one millisecond at the edge go together: neither is kept half-known.
  RanMessages tight(0, 2);
  ASSERT_EQ(tight.admit(push_id(kNow, 'a'), kNow), ReplayVerdict::Fresh);
  ASSERT_EQ(tight.admit(push_id(kNow, 'b'), kNow), ReplayVerdict::Fresh);
  ASSERT_EQ(tight.admit(push_id(kNow + 1), kNow), ReplayVerdict::Fresh);
  EXPECT_EQ(tight.size(), 1u);
  EXPECT_EQ(tight.check(push_id(kNow, 'a'), kNow), ReplayVerdict::TooOld);
  EXPECT_EQ(tight.check(push_id(kNow, 'c'), kNow), ReplayVerdict::TooOld);
}

TEST(RanMessages, SurvivesARestartThroughItsOwnerOnlyFile) {
  Sandbox box;
  auto none = load_ran_messages(box.settings());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  RanMessages ran;
  const auto id = push_id(kNow - 5);
  ASSERT_EQ(ran.admit(id, kNow), ReplayVerdict::Fresh);
  ASSERT_TRUE(save_ran_messages(box.settings(), ran));
  struct stat st{};
  ASSERT_EQ(::stat((box.settings() / "e2e-ran.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = load_ran_messages(box.settings());
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->check(id, kNow), ReplayVerdict::AlreadyRan);
  EXPECT_EQ((*again)->floor_ms(), ran.floor_ms());
}

// Each admitted key is appended to the log before its prompt runs; a load reads the file and the
// log together, a last line cut short by a crash is passed over, and saving the whole set empties
// the log.
TEST(RanMessages, TheLogAddsToTheFileAcrossARestart) {
  Sandbox box;
  RanMessages ran(kNow - 1000);
  ASSERT_TRUE(save_ran_messages(box.settings(), ran));
  const auto a = push_id(kNow - 5, 'a'), b = push_id(kNow - 4, 'b');
  ASSERT_TRUE(append_ran_message(box.settings(), a));
  ASSERT_TRUE(append_ran_message(box.settings(), b));
  struct stat st{};
  ASSERT_EQ(::stat((box.settings() / "e2e-ran.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    std::ofstream cut(box.settings() / "e2e-ran.log", std::ios::app);
    cut << push_id(kNow - 3, 'c').substr(0, 7);  // the write a crash cut short
  }
  std::size_t logged = 0;
  auto again = load_ran_messages(box.settings(), &logged);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(logged, 2u);
  for (const auto& k : {a, b}) EXPECT_EQ((*again)->check(k, kNow), ReplayVerdict::AlreadyRan) << k;
  EXPECT_EQ((*again)->check(push_id(kNow - 3, 'c'), kNow), ReplayVerdict::Fresh);
  EXPECT_EQ((*again)->floor_ms(), kNow - 1000);

  ASSERT_TRUE(save_ran_messages(box.settings(), **again));
  EXPECT_EQ(std::filesystem::file_size(box.settings() / "e2e-ran.log"), 0u);
  auto compacted = load_ran_messages(box.settings(), &logged);
  ASSERT_TRUE(compacted && compacted->has_value());
  EXPECT_EQ(logged, 0u);
  EXPECT_EQ((*compacted)->check(b, kNow), ReplayVerdict::AlreadyRan);

  // A whole line that is not a push id makes the set invalid, as the file's reader does.
  box.write(box.settings() / "e2e-ran.log", "conv-1\n", 0600);
  auto invalid = load_ran_messages(box.settings());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.kind(), ErrorKind::Invalid);
}

TEST(RanMessages, ReaderIsStrict) {
  const auto id = push_id(kNow);
  for (const std::string text : {"", "[]", "{\"floor\": 0}", "{\"floor\": -1, \"ran\": []}",
                                 "{\"floor\": 1.5, \"ran\": []}", "{\"floor\": 0, \"ran\": [5]}",
                                 "{\"floor\": 0, \"ran\": [\"conv-1\"]}", "{\"floor\": 0, \"floor\": 9, \"ran\": []}",
                                 "{\"floor\": 99999999999999999999, \"ran\": []}"}) {
    EXPECT_FALSE(RanMessages::parse(text)) << text;
  }
  // Keys below the floor are dropped; more than the capacity raise the floor.
  auto read = RanMessages::parse("{\"floor\": " + std::to_string(kNow) + ", \"ran\": [\"" + push_id(kNow - 1) +
                                 "\", \"" + id + "\", \"" + push_id(kNow + 1) + "\"]}",
                                 1);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 1u);
  EXPECT_EQ(read->check(push_id(kNow + 1), kNow), ReplayVerdict::AlreadyRan);
  EXPECT_EQ(read->check(id, kNow), ReplayVerdict::TooOld);

  Sandbox box;
  box.write(box.settings() / "e2e-ran.json", "{\"floor\": 0, \"ran\": [\"x\"]}", 0600);
  auto loaded = load_ran_messages(box.settings());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.kind(), ErrorKind::Invalid);
}

}  // namespace
}  // namespace farwick
