// The relay's memory of its runs for later diffs: one owner-only file, a run per prompt, the
// oldest forgotten past the limit, and a damaged file read as none rather than stopping diffs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "daemon/changes/run_memory.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

RememberedRun run_of(const std::string& prompt, const std::string& after) {
  return RememberedRun{"conv", prompt, true, "/top", "app/", std::string(40, 'a'), after, "/top/app", 1};
}

TEST(RunMemory, KeepsTheLastRunsOfEachPromptInAnOwnerOnlyFile) {
  testing::Sandbox box;
  const RunMemory memory(box.settings());
  EXPECT_FALSE(memory.find("conv", "p1").value()) << "nothing before the first run";
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(memory.remember(run_of("p" + std::to_string(i), "first"), 3));
  ASSERT_TRUE(memory.remember(run_of("p3", "again"), 3));  // the same prompt again: in its place
  struct Row {
    const char* prompt;
    std::optional<std::string> after;
  };
  for (const Row& row : {Row{"p1", std::nullopt}, Row{"p2", "first"}, Row{"p3", "again"}, Row{"p4", "first"}}) {
    SCOPED_TRACE(row.prompt);
    auto found = memory.find("conv", row.prompt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value() ? std::optional<std::string>((*found)->after) : std::nullopt, row.after);
  }
  const auto found = memory.find("conv", "p2").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->top, "/top");
  EXPECT_EQ(found->prefix, "app/");
  EXPECT_TRUE(found->git);
  EXPECT_FALSE(memory.find("other-conv", "p2").value());
  struct stat st{};
  ASSERT_EQ(::stat((box.settings() / RunMemory::kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  box.write(box.settings() / RunMemory::kFileName, "{not json");
  EXPECT_FALSE(memory.find("conv", "p2").value());
  ASSERT_TRUE(memory.remember(run_of("p5", "after damage")));
  EXPECT_EQ(memory.find("conv", "p5").value()->after, "after damage");
}

}  // namespace
}  // namespace farwick
