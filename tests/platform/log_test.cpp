// A log line is one line: outside text can neither start a line of its own nor drive the terminal.
#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

TEST(LogLine, ControlCharactersAreShownEscaped) {
  struct Case {
    const char* name;
    std::string in;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text and UTF-8", "[daemon] Processing: \"héllo 日本 😀\"", "[daemon] Processing: \"héllo 日本 😀\""},
      {"forged line", "x\n[daemon] Done\r\n", "x\\n[daemon] Done\\r\\n"},
      {"tab", "a\tb", "a\\tb"},
      {"terminal escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"NUL and other C0", std::string("a\0b\x01\x1f", 5), "a\\x00b\\x01\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 controls", "\xc2\x85 \xc2\x9b", "\\u0085 \\u009b"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"marks that reorder text", "a\u202Eb\u2066c\u200F", "a\\u202eb\\u2066c\\u200f"},
      {"invalid UTF-8", "bad \xff\xc3 end \xed\xa0\x80", "bad \uFFFD\uFFFD end \uFFFD\uFFFD\uFFFD"},
      {"backslashes stay", "C:\\path\\n", "C:\\path\\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe_text(c.in), c.shown) << c.name;
}

TEST(LogLine, WritesOneLinePerEvent) {
  // The capture has to exist before the first log_line, since the whole of its text is compared
  // below.
  testing::StdoutCapture out;
  log_line("[daemon] Processing: \"one\ntwo\u2028three\x1b[31m\"");
  log_line("[page] message ignored: not a call");
  // Two calls give exactly two newlines: the one inside the first message, the U+2028 and the ESC
  // byte all come out as visible escapes.
  EXPECT_EQ(out.text(),
            "[daemon] Processing: \"one\\ntwo\\u2028three\\x1b[31m\"\n"
            "[page] message ignored: not a call\n");
}

}  // namespace
}  // namespace farwick
