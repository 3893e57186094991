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

#include "daemon/branch_mirror.hpp"
#include "daemon/event_stream_parser.hpp"
#include "daemon/snapshot_walk.hpp"

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) out.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// Null deletes and creates nothing; anything else is stored, turning what is on the way into objects.
void tree_put(json& root, const std::vector<std::string>& path, const json& value) {
  json* node = &root;
  if (value.is_null()) {
    if (path.empty()) {
      root = nullptr;
      return;
    }
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      if (!node->is_object() || !node->contains(path[i])) return;
      node = &(*node)[path[i]];
    }
    if (node->is_object()) node->erase(path.back());
    return;
  }
  for (const auto& seg : path) {
    if (!node->is_object()) *node = json::object();
    node = &(*node)[seg];
  }
  *node = value;
}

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
    const auto base = segments(path);
    if (is_put) {
      tree_put(tree, base, json::parse(value.dump()));
    } else {
      for (const auto& [key, child] : value.items()) {
        auto p = base;
        for (auto& s : segments(key)) p.push_back(s);
        tree_put(tree, p, json::parse(child.dump()));
      }
    }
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
