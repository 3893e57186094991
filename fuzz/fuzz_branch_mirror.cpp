// The branch mirror against a plain tree: events decoded from the input are applied to both, and
// after each the mirror must pick what find_pending_prompts picks on the tree's text. The raw
// input also goes through the event-stream parser and, as event data, through a second mirror,
// which must fail cleanly or not at all.
//
// Input: lines "<p|a><path> <JSON value>": p a put, a a patch.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/stream/branch_mirror.hpp"
#include "daemon/stream/event_parser.hpp"
#include "daemon/stream/snapshot_walk.hpp"
#include "platform/json_tree.hpp"

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);

  {  // framing and raw data: no crash, no hang, errors as values
    farwick::EventStreamParser parser(4096);
    std::vector<farwick::ServerEvent> events;
    if (parser.feed(input.substr(0, size / 2), events)) (void)parser.feed(input.substr(size / 2), events);
    farwick::BranchMirror raw;
    (void)raw.apply("put", input);
    (void)raw.apply("patch", input);
    (void)raw.pending();
  }

  farwick::BranchMirror mirror;
  json tree = nullptr;
  std::size_t at = 0;
  while (at < input.size()) {
    auto nl = input.find('\n', at);
    if (nl == std::string_view::npos) nl = input.size();
    const std::string_view line = input.substr(at, nl - at);
    at = nl + 1;
    const auto space = line.find(' ');
    if (line.size() < 2 || (line[0] != 'p' && line[0] != 'a') || space == std::string_view::npos) continue;
    const std::string path(line.substr(1, space - 1));
    ordered value = ordered::parse(line.substr(space + 1), nullptr, false);
    if (value.is_discarded()) continue;
    const bool is_put = line[0] == 'p';
    if (!is_put && !value.is_object()) continue;
    std::string event;
    try {
      event = ordered{{"path", path}, {"data", value}}.dump();
    } catch (const json::exception&) {
      continue;  // a path that is not UTF-8
    }
    if (!mirror.apply(is_put ? "put" : "patch", event)) std::abort();
    farwick::tree_apply(tree, is_put, path, value);
    auto want = farwick::find_pending_prompts(tree.dump());
    if (!want) std::abort();
    const auto got = mirror.pending();
    if (got.size() != want.value().size()) std::abort();
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& w = want.value()[i];
      if (got[i].conversation != w.conversation || got[i].message != w.message) std::abort();
      if (got[i].text ? *got[i].text != w.text : !mirror.restore_text(w.conversation, w.message, w.text)) std::abort();
    }
  }
  return 0;
}
