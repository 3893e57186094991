// The summary of a tool use that a person reads before allowing it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/approvals/details.hpp"

namespace farwick {
namespace {

using nlohmann::json;

std::string lines(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(ApprovalDetails, SummaryOfEachKindOfTool) {
  struct Case {
    const char* name;
    std::string tool;
    json input;
    std::string expected;
  };
  // 5 characters of "echo " plus 5000 make 5005, so a cut at 4000 must report 1005 left out.
  const std::string long_command = "echo " + std::string(5000, 'x');
  // The expected counts follow from the inputs. A Write of 25 lines shows 10 and reports 15, and
  // the newline after the tenth is trimmed because the count brings its own. An Edit side of 14
  // lines shows 12 and reports 2. The JSON text {"k":"vvv…"} is 6 + 400 + 2 = 408 characters, so a
  // cut at 300 keeps 294 of the v's and reports 108. Objects print with sorted keys, which is why
  // "path" comes before "pattern" whatever order the input was written in.
  const Case cases[] = {
      {"Bash: the command", "Bash", {{"command", "rm -rf build && make"}, {"description", "Rebuild"}},
       "rm -rf build && make"},
      {"Bash: a very long command is cut, saying how much is left out", "Bash", {{"command", long_command}},
       long_command.substr(0, 4000) + "… (1005 more characters)"},
      {"WebFetch: the URL", "WebFetch", {{"url", "https://example.com/a?b=c"}, {"prompt", "summarise"}},
       "https://example.com/a?b=c"},
      {"Write: the path and the first lines", "Write", {{"file_path", "/src/app.ts"}, {"content", "a\nb\n"}},
       "/src/app.ts\na\nb"},
      {"Write: a long file shows ten lines and the count of the rest", "Write",
       {{"file_path", "/f"}, {"content", lines(1, 25)}}, "/f\n" + lines(1, 10).substr(0, lines(1, 10).size() - 1) +
                                                              "\n… (15 more lines)"},
      {"Write: an empty file", "Write", {{"file_path", "/empty"}, {"content", ""}}, "/empty"},
      {"Edit: the path and a diff", "Edit",
       {{"file_path", "/src/app.ts"}, {"old_string", "let a = 1;\nlet b = 2;"}, {"new_string", "const a = 1;"}},
       "/src/app.ts\n- let a = 1;\n- let b = 2;\n+ const a = 1;"},
      {"Edit: every occurrence", "Edit",
       {{"file_path", "/x"}, {"old_string", "foo"}, {"new_string", "bar"}, {"replace_all", true}},
       "/x\n(every occurrence)\n- foo\n+ bar"},
      {"Edit: a long side is cut to twelve lines", "Edit",
       {{"file_path", "/x"}, {"old_string", lines(1, 14)}, {"new_string", "y"}},
       "/x\n" + lines(1, 12, "- line ") + "… (2 more lines)\n+ y"},
      {"MultiEdit: each edit as a diff", "MultiEdit",
       {{"file_path", "/m"},
        {"edits", {{{"old_string", "a"}, {"new_string", "b"}}, {{"old_string", "c"}, {"new_string", "d"}}}}},
       "/m\n- a\n+ b\n\n- c\n+ d"},
      {"NotebookEdit: the notebook and the new source", "NotebookEdit",
       {{"notebook_path", "/n.ipynb"}, {"new_source", "print(1)"}, {"edit_mode", "insert"}},
       "/n.ipynb (insert)\nprint(1)"},
      {"another tool: its input as JSON", "Grep", {{"pattern", "TODO"}, {"path", "src"}},
       R"({"path":"src","pattern":"TODO"})"},
      {"another tool: long JSON is cut to a few hundred characters", "mcp__x__y", {{"k", std::string(400, 'v')}},
       R"({"k":")" + std::string(294, 'v') + "… (108 more characters)"},
      {"a known tool without its fields falls back to JSON", "Bash", {{"cmd", "ls"}}, R"({"cmd":"ls"})"},
      {"a field of the wrong type falls back to JSON", "Write", {{"file_path", "/f"}, {"content", 3}},
       R"({"content":3,"file_path":"/f"})"},
      {"an input that is not an object", "Bash", json::array({1, 2}), "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_details(c.tool, c.input), c.expected) << c.name;

  // Many edits: the first ones, then how many more there are.
  json edits = json::array();
  // Each edit gets its own number, so the checks below can tell which edits were kept and that
  // they stay in order.
  for (int i = 0; i < 30; ++i) edits.push_back({{"old_string", "o" + std::to_string(i)}, {"new_string", "n"}});
  const std::string many = approval_details("MultiEdit", json{{"file_path", "/m"}, {"edits", edits}});
  // Only the two ends of the text are checked. Of 30 edits 16 are reported as left out, so 14 are
  // shown, starting with o0 and o1.
  EXPECT_TRUE(many.starts_with("/m\n- o0\n+ n\n\n- o1\n")) << many;
  EXPECT_TRUE(many.ends_with("\n… (16 more edits)")) << many;
}

// Characters that could change how the text looks on a screen must come out as visible escapes,
// while ordinary text in any script passes through unchanged.
TEST(ApprovalDetails, WhatIsShownIsWhatWouldRun) {
  struct Case {
    const char* name;
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"terminal escapes are shown, not obeyed", "echo \x1b[2Jhi\rrm -rf ~", "echo \\x1b[2Jhi\\x0drm -rf ~"},
      {"line breaks and tabs stay", "a\n\tb", "a\n\tb"},
      {"text reordering marks are shown", "ls \u202Efdp.exe", "ls \\u202efdp.exe"},
      {"isolates and invisible direction marks too", "a\u2066b\u200Fc", "a\\u2066b\\u200fc"},
      {"C1 controls and DEL", "a\u0085b\x7f", "a\\u0085b\\x7f"},
      {"HTML is plain text here; clients show it as text", "<img src=x onerror=alert(1)>",
       "<img src=x onerror=alert(1)>"},
      {"other scripts unchanged", "echo héllo 😀", "echo héllo 😀"},
  };
  for (const auto& c : cases) {
    // Bash is used because its summary is the command alone, so any difference from the input
    // comes from the escaping.
    EXPECT_EQ(approval_details("Bash", json{{"command", c.command}}), c.expected) << c.name;
  }
  // A path is escaped the same way, and a cut never splits a character.
  EXPECT_EQ(approval_details("Write", json{{"file_path", "/a\x1b[0m"}, {"content", "x"}}), "/a\\x1b[0m\nx");
  // 3999 letters and two "é" are 4001 characters but 4003 bytes. The limit counts characters: the
  // first "é" is number 4000 and stays whole, and exactly one is reported as left out.
  const std::string shown = approval_details("Bash", json{{"command", std::string(3999, 'a') + "éé"}});
  EXPECT_EQ(shown, std::string(3999, 'a') + "é… (1 more character)");
}

}  // namespace
}  // namespace farwick
