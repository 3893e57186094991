// How a prompt's own settings become the choice it runs with: its mode word (one that cannot be
// read is Ask, never looser), its model and effort as they are.
#include <gtest/gtest.h>

#include "daemon/prompts/run_choice.hpp"

namespace farwick {
namespace {

TEST(SettingsRunChoice, TheModeWordElseAsk) {
  const struct {
    const char* mode;
    RunMode runs;
  } cases[] = {
      {"plan", RunMode::Plan}, {"ask", RunMode::Ask}, {"accept-edits", RunMode::AcceptEdits}, {"skip", RunMode::Skip},
      // Unreadable: never the loosest.
      {"", RunMode::Ask}, {"SKIP", RunMode::Ask}, {"skip ", RunMode::Ask}, {"bypassPermissions", RunMode::Ask},
  };
  for (const auto& c : cases) {
    const RunChoice choice = settings_run_choice(PromptSettings{"user", "c", c.mode, "p", "sonnet", "high", ""});
    EXPECT_EQ(choice.mode, c.runs) << c.mode;
    EXPECT_EQ(choice.model, "sonnet");
    EXPECT_EQ(choice.effort, "high");
  }
  const RunChoice defaults = settings_run_choice(PromptSettings{"user", "c", "skip", "", "", "", ""});
  EXPECT_EQ(defaults.model, "");
  EXPECT_EQ(defaults.effort, "");
}

}  // namespace
}  // namespace farwick
