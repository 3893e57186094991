#include "daemon/stream/snapshot_walk.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "platform/branch_schema.hpp"
#include "platform/json_mend.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

// Streams the body once without building a tree: only pending prompts are kept, so a branch
// with a long history costs one pass and little memory. Keys are collected into ordered maps,
// which gives byte order whatever order the server sent them in; a key repeated in one object
// replaces what came before it, as it would in a parsed tree.
class PromptCollector : public nlohmann::json_sax<json> {
 public:
  std::map<std::string, std::map<std::string, std::string>> picks;  // conversation -> message -> text
  std::map<std::string, std::string> owners;                         // conversation -> its `computer`

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (at_message_fields() && field_ != Field::None) slot(field_) = std::move(s);
    if (owner_key_ && kinds_.size() == 2) owners[conversation_] = std::move(s);
    return scalar();
  }

  bool start_object(std::size_t) override {
    open('o');
    if (at_message_fields()) {
      role_.reset();
      status_.reset();
      text_.reset();
    }
    return true;
  }
  bool end_object() override {
    if (at_message_fields() && role_ == schema::kRoleUser && status_ == schema::kPending && text_ && !text_->empty()) {
      picks[conversation_][message_] = std::move(*text_);
    }
    close();
    return true;
  }
  bool start_array(std::size_t) override {
    open('a');
    return true;
  }
  bool end_array() override {
    close();
    return true;
  }

  bool key(string_t& k) override {
    field_ = Field::None;
    owner_key_ = false;
    if (!all_objects()) return true;
    switch (kinds_.size()) {
      case 1:  // a child of the branch: a conversation, or anything else (it replaces a repeated key)
        conversation_ = k;
        picks.erase(k);
        owners.erase(k);
        break;
      case 2:  // inside a conversation; only `messages` and `computer` matter
        key_is_messages_ = (k == schema::kMessages);
        if (key_is_messages_) picks.erase(conversation_);
        owner_key_ = (k == schema::kComputer);
        if (owner_key_) owners.erase(conversation_);
        break;
      case 3:  // a message key
        if (in_messages_) {
          message_ = k;
          if (auto it = picks.find(conversation_); it != picks.end()) it->second.erase(k);
        }
        break;
      case 4:  // a field of a message; a value of another type replaces an earlier string
        if (in_messages_) {
          field_ = k == schema::kRole     ? Field::Role
                   : k == schema::kStatus ? Field::Status
                   : k == schema::kText   ? Field::Text
                                          : Field::None;
          if (field_ != Field::None) slot(field_).reset();
        }
        break;
      default:
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

  std::string error;  // the parser's reason when the body is not JSON

 private:
  enum class Field { None, Role, Status, Text };

  void open(char kind) {
    owner_key_ = false;
    kinds_.push_back(kind);
    if (kind != 'o') ++non_objects_;
    if (kinds_.size() == 3) in_messages_ = all_objects() && key_is_messages_;
    field_ = Field::None;
  }
  void close() {
    if (kinds_.size() == 3) in_messages_ = false;
    if (kinds_.back() != 'o') --non_objects_;
    kinds_.pop_back();
    field_ = Field::None;
  }
  bool scalar() {
    field_ = Field::None;
    owner_key_ = false;
    return true;
  }
  // A count, not a look along the stack: at every key of a deeply nested body that look would
  // cost the depth, and the walk quadratic time.
  bool all_objects() const { return non_objects_ == 0; }
  bool at_message_fields() const { return kinds_.size() == 4 && in_messages_ && kinds_[3] == 'o'; }
  std::optional<std::string>& slot(Field f) { return f == Field::Role ? role_ : f == Field::Status ? status_ : text_; }

  std::vector<char> kinds_;  // the open containers, outermost first
  std::size_t non_objects_ = 0;  // how many of them are arrays
  bool key_is_messages_ = false;
  bool in_messages_ = false;
  bool owner_key_ = false;  // the next value is a conversation's `computer`
  Field field_ = Field::None;
  std::string conversation_;
  std::string message_;
  std::optional<std::string> role_, status_, text_;
};

// The parser's words without its "[json.exception.parse_error.101] " prefix, and short: they
// quote the token it stopped at, which may be a whole prompt.
std::string parser_reason(std::string_view what) {
  if (auto cut = what.find("] "); what.starts_with("[json.exception.") && cut != what.npos) what.remove_prefix(cut + 2);
  if (what.empty()) return "no reason given";
  std::string_view shown = utf8_prefix(what, 200);
  return std::string(shown) + (shown.size() < what.size() ? "…" : "");
}

}  // namespace

Result<std::vector<PendingPrompt>> find_pending_prompts(std::string_view body, std::string_view computer) {
  // One bad string in an old message must not hide every prompt after it.
  std::string mended_storage;
  auto mended = mend_json_strings(body, mended_storage);
  if (!mended) return Error{"the reply is not JSON: " + mended.error(), ErrorKind::Invalid};
  PromptCollector c;
  if (!json::sax_parse(mended.value(), &c, json::input_format_t::json, true)) {
    return Error{"the reply is not JSON: " + parser_reason(c.error), ErrorKind::Invalid};
  }
  std::vector<PendingPrompt> out;
  for (auto& [conversation, messages] : c.picks) {
    auto owner = c.owners.find(conversation);
    if (!computer.empty() && owner != c.owners.end() && owner->second != computer) continue;
    for (auto& [message, text] : messages) out.push_back({conversation, message, std::move(text)});
  }
  return out;
}

}  // namespace farwick
