#include "state/strict_json.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/json_sax_reader.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

// Watches the token stream for a repeated key and for where a parse error happened.
class KeyCheck : public JsonSaxReader {
 public:
  explicit KeyCheck(const RepeatedKeys& repeats) : repeats_(repeats) {}

  std::optional<std::string> duplicate;
  std::optional<std::size_t> error_at;
  bool error_is_utf8 = false;

  bool start_object(std::size_t) override {
    seen_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    const bool judged = repeats_.anywhere ||
                        (open_arrays_ == 0 && seen_.size() == 1 &&
                         std::find(repeats_.watched.begin(), repeats_.watched.end(), k) != repeats_.watched.end());
    if (judged && !seen_.back().insert(k).second) {
      duplicate = k;
      return false;
    }
    return true;
  }
  bool end_object() override {
    seen_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    ++open_arrays_;
    return true;
  }
  bool end_array() override {
    --open_arrays_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    error_at = position;  // the last byte read: the end of the token that did not fit
    error_is_utf8 = std::string_view(e.what()).find("UTF-8") != std::string_view::npos;
    return false;
  }

 private:
  const RepeatedKeys& repeats_;
  std::vector<std::set<std::string>> seen_;  // the keys of each open object
  int open_arrays_ = 0;
};

Error invalid(std::string reason) { return Error{std::move(reason), ErrorKind::Invalid}; }

// "line L, column C" of the byte at 1-based `position`, for someone fixing the file by hand.
std::string where(std::string_view text, std::size_t position) {
  const std::size_t at = std::min(position > 0 ? position - 1 : 0, text.size());  // bytes before it
  const auto before = text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? at + 1 : at - last_break;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Result<json> parse_strict_json(std::string_view text, const RepeatedKeys& repeats) {
  // JSON allows no raw NUL anywhere; refusing it here keeps any reader from stopping at one.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return invalid("a NUL byte at " + where(text, nul + 1));
  }
  KeyCheck check(repeats);
  // Strict parse: invalid UTF-8 inside strings, anything after the value, or a syntax error fails.
  if (!json::sax_parse(text.begin(), text.end(), &check, json::input_format_t::json, true)) {
    if (check.duplicate) return invalid("the key \"" + *check.duplicate + "\" appears twice");
    const std::size_t at = check.error_at.value_or(text.size());
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return invalid("empty");
    return invalid(std::string(check.error_is_utf8 ? "not UTF-8" : "not valid JSON") + " at " + where(text, at));
  }
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return invalid("not valid JSON");
  return doc;
}

}  // namespace farwick
