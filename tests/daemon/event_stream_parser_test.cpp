// Cutting a server-sent event stream into events, whatever the chunks.
#include <gtest/gtest.h>

#include "daemon/stream/event_parser.hpp"

namespace farwick {
namespace {

std::vector<std::string> shown(const std::vector<ServerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + "|" + e.data);
  return out;
}

// The events of `stream` fed as the given chunks; "<error>" appended on a refusal.
std::vector<std::string> parse(const std::vector<std::string_view>& chunks, std::size_t limit = 1 << 20) {
  EventStreamParser parser(limit);
  std::vector<ServerEvent> events;
  for (auto chunk : chunks) {
    if (!parser.feed(chunk, events)) {
      auto out = shown(events);
      out.push_back("<error>");
      return out;
    }
  }
  return shown(events);
}

TEST(EventStreamParser, FramingWhateverTheChunks) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"database put", "event: put\ndata: {\"path\":\"/\",\"data\":null}\n\n", {"put|{\"path\":\"/\",\"data\":null}"}},
      {"CRLF, CR and LF ends", "event: put\r\ndata: a\r\rdata: b\n\nevent:patch\rdata:c\r\n\r\n", {"put|a", "message|b", "patch|c"}},
      {"data lines joined, one space dropped", "data: one\ndata:two\ndata:  three\ndata\n\n", {"message|one\ntwo\n three\n"}},
      {"empty data still dispatches", "event: keep-alive\ndata:\n\n", {"keep-alive|"}},
      {"no data: nothing, and the name is forgotten", "event: x\n\ndata: y\n\n", {"message|y"}},
      {"comments and unknown fields", ": hello\nid: 7\nretry: 10\nevent: put\nfoo: bar\ndata: z\n\n", {"put|z"}},
      {"last event name wins", "event: a\nevent: b\ndata: d\n\n", {"b|d"}},
      {"colon inside the value", "data: {\"a\":\"b:c\"}\n\n", {"message|{\"a\":\"b:c\"}"}},
      {"leading byte order mark skipped", "\xEF\xBB\xBF" "data: x\n\n", {"message|x"}},
      {"a later mark is part of a field name", "data: x\n\n\xEF\xBB\xBF" "data: y\n\n", {"message|x"}},
      {"half a mark then text", "\xEF\xBB" "data: x\n\n", {}},
      {"UTF-8 passes through", "data: caf\xC3\xA9 \xE6\x97\xA5\n\n", {"message|caf\xC3\xA9 \xE6\x97\xA5"}},
      {"unfinished event is held back", "data: a\n\ndata: b\n", {"message|a"}},
      {"two events back to back", "event: put\ndata: 1\n\nevent: patch\ndata: 2\n\n", {"put|1", "patch|2"}},
  };
  for (const auto& c : cases) {
    const std::string_view s = c.stream;
    EXPECT_EQ(parse({s}), c.events) << c.name << " (whole)";
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    EXPECT_EQ(parse(bytes), c.events) << c.name << " (byte by byte)";
    for (std::size_t i = 0; i <= s.size(); ++i) {
      for (std::size_t j = i; j <= s.size(); ++j) {
        ASSERT_EQ(parse({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), c.events)
            << c.name << " split at " << i << " and " << j;
      }
    }
  }
}

TEST(EventStreamParser, EventSizeLimit) {
  // 10 bytes of data and its line end fit; one more does not, and the parser stays refused.
  EXPECT_EQ(parse({"data: 0123456789\n\n"}, 11), std::vector<std::string>{"message|0123456789"});
  EXPECT_EQ(parse({"data: 012345678", "9A\n\n", "data: ok\n\n"}, 11), std::vector<std::string>{"<error>"});
  // Only the event counts, not the stream: many small events pass.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "data: 0123456789\n\n";
  EXPECT_EQ(parse({many}, 11).size(), 100u);
  // A line that never ends, and a run of empty data lines, are refused too.
  EXPECT_EQ(parse({std::string(64, 'x')}, 32), std::vector<std::string>{"<error>"});
  std::string empty_lines;
  for (int i = 0; i < 40; ++i) empty_lines += "data\n";
  EXPECT_EQ(parse({empty_lines}, 32), std::vector<std::string>{"<error>"});
}

}  // namespace
}  // namespace farwick
