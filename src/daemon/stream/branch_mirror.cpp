/*
 * Keeps a small picture of a branch up to date from its `put` and `patch` events, and answers
 * which prompts wait, which computer a conversation names and whether a cancel was asked for.
 * apply() runs a streaming JSON parse into MirrorWriter, which turns the event's path and keys
 * into a target and writes values there at once. A message is kept as four bits in a MessageTable;
 * texts are kept apart, in `picks`, and only for prompts that can be picked. An event that cannot
 * be used empties the mirror, since part of it may already be written.
 */
#include "daemon/stream/branch_mirror.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/branch_schema.hpp"
#include "platform/json_mend.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

// What the rules read of a message, one bit each: role "user", status "pending", text a
// non-empty string, cancel true.
enum : std::uint8_t { kUser = 1, kPending = 2, kText = 4, kCancel = 8 };
// A message is a waiting prompt only with all three: 1 + 2 + 4 = 7. kCancel does not matter here,
// so 15 passes as well.
constexpr std::uint8_t kPickable = kUser | kPending | kText;

enum class FieldId { None, Role, Status, Text, Cancel };

FieldId field_of(std::string_view k) {
  if (k == schema::kRole) return FieldId::Role;
  if (k == schema::kStatus) return FieldId::Status;
  if (k == schema::kText) return FieldId::Text;
  if (k == schema::kCancel) return FieldId::Cancel;
  return FieldId::None;
}

std::uint8_t bit_of(FieldId f) {
  switch (f) {
    case FieldId::Role: return kUser;
    case FieldId::Status: return kPending;
    case FieldId::Text: return kText;
    case FieldId::Cancel: return kCancel;
    case FieldId::None: break;
  }
  return 0;
}

// Database paths: "/a/b" and "a//b/" are both a, b; "/" is the branch itself.
void append_segments(std::string_view path, std::vector<std::string>& out) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (slash != 0) out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

// The message keys of one conversation and their bits: a sorted array of small entries whose
// key bytes live back to back in one string, so a message costs its key and 16 bytes.
class MessageTable {
 public:
  // The pointer is into `entries_` and dies with the next change to the table. Needs sorted
  // entries, as set() does: neither may be called between append() and finish().
  const std::uint8_t* find(std::string_view key) const {
    auto it = lower(key);
    return it != entries_.end() && key_of(*it) == key ? &it->flags : nullptr;
  }

  // Sets a message's bits; 0 removes it, as a message without any field the rules read is as
  // good as none.
  void set(std::string_view key, std::uint8_t flags) {
    auto it = lower(key);
    if (it != entries_.end() && key_of(*it) == key) {
      if (flags != 0) {
        it->flags = flags;
      } else {
        garbage_ += it->length;
        entries_.erase(it);
        maybe_compact();
      }
    } else if (flags != 0) {
      // make() may move the bytes of `keys_`, but entries hold offsets, not pointers, and `it`
      // points into `entries_`, which make() leaves alone.
      entries_.insert(it, make(key, flags));
    }
  }

  // A whole `messages` object being read: entries come in the server's order, maybe repeated;
  // finish() sorts them once and keeps the last of each key.
  void append(std::string_view key, std::uint8_t flags) {
    // Compares with the last entry only, which is enough: if every key is above the one before,
    // the whole list is sorted and finish() can skip the sort.
    if (!entries_.empty() && key_of(entries_.back()) >= key) sorted_ = false;
    entries_.push_back(make(key, flags));
  }
  void finish() {
    if (!sorted_) {
      // The sort must be stable: entries of one key keep their order of arrival, so the last of
      // the group is the newest. With m1=7, m2=5, m1=0 the order becomes m1=7, m1=0, m2=5; the
      // first is superseded, the second has no bits, and only m2 stays.
      std::stable_sort(entries_.begin(), entries_.end(),
                       [this](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); });
      sorted_ = true;
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const bool superseded = i + 1 < entries_.size() && key_of(entries_[i + 1]) == key_of(entries_[i]);
      if (superseded || entries_[i].flags == 0) {
        garbage_ += entries_[i].length;
      } else {
        // `out` never passes `i`, so no entry is overwritten before it was read.
        entries_[out++] = entries_[i];
      }
    }
    entries_.resize(out);
    maybe_compact();
    // A whole object read at once rarely grows soon after: drop the growth slack.
    entries_.shrink_to_fit();
    keys_.shrink_to_fit();
  }

  void clear() {
    entries_ = {};
    keys_ = {};
    garbage_ = 0;
    sorted_ = true;
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint8_t flags;
  };

  std::string_view key_of(const Entry& e) const { return std::string_view(keys_).substr(e.offset, e.length); }
  std::vector<Entry>::iterator lower(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [this](const Entry& e, std::string_view k) { return key_of(e) < k; });
  }
  std::vector<Entry>::const_iterator lower(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [this](const Entry& e, std::string_view k) { return key_of(e) < k; });
  }
  Entry make(std::string_view key, std::uint8_t flags) {
    Entry e{keys_.size(), static_cast<std::uint32_t>(key.size()), flags};
    keys_.append(key);
    return e;
  }
  // Removed keys leave their bytes behind; rewrite once they outweigh the live ones.
  void maybe_compact() {
    if (entries_.empty()) {
      clear();
      return;
    }
    // With 10,000 key bytes, 4,500 dead ones wait and 5,000 start a rewrite. Below 4,096 dead
    // bytes nothing is rewritten, whatever their share.
    if (garbage_ < 4096 || garbage_ < keys_.size() / 2) return;
    std::string keys;
    keys.reserve(keys_.size() - garbage_);
    for (auto& e : entries_) {
      // Has to be taken before the offset changes: it reads the old `keys_`, which stays whole
      // until the move below.
      const auto k = key_of(e);
      e.offset = keys.size();
      keys.append(k);
    }
    keys_ = std::move(keys);
    garbage_ = 0;
  }

  std::string keys_;
  std::vector<Entry> entries_;
  std::size_t garbage_ = 0;
  bool sorted_ = true;
};

struct Conversation {
  std::optional<std::string> computer;
  MessageTable messages;
};

using Picks = std::map<std::string, std::optional<std::string>, std::less<>>;

}  // namespace

// Outside the anonymous namespace: the header names it.
struct BranchMirrorState {
  // An entry in `picks` goes with bits that hold kPickable, so whatever removes messages must
  // remove their picks too, as erase_conversation() and clear_messages() do.
  std::map<std::string, Conversation, std::less<>> conversations;
  std::map<std::string, Picks, std::less<>> picks;  // conversation -> message -> text, if kept
  bool has_snapshot = false;

  void clear_data() {
    conversations.clear();
    picks.clear();
  }
  void clear() {
    clear_data();
    has_snapshot = false;
  }
  Conversation& conversation(const std::string& c) { return conversations[c]; }
  Conversation* find(std::string_view c) {
    auto it = conversations.find(c);
    return it == conversations.end() ? nullptr : &it->second;
  }
  void erase_conversation(std::string_view c) {
    if (auto it = conversations.find(c); it != conversations.end()) conversations.erase(it);
    if (auto it = picks.find(c); it != picks.end()) picks.erase(it);
  }
  void clear_messages(std::string_view c) {
    // Leaves the conversation's entry in place even when it is now empty; callers follow with
    // prune() or fill it again.
    if (auto* conv = find(c)) conv->messages.clear();
    if (auto it = picks.find(c); it != picks.end()) picks.erase(it);
  }
  // A conversation with nothing the mirror keeps is dropped; it is as good as none.
  void prune(std::string_view c) {
    auto it = conversations.find(c);
    if (it != conversations.end() && it->second.messages.empty() && !it->second.computer) conversations.erase(it);
  }
  const std::optional<std::string>* kept_text(std::string_view c, std::string_view m) const {
    auto conv = picks.find(c);
    if (conv == picks.end()) return nullptr;
    auto it = conv->second.find(m);
    return it == conv->second.end() ? nullptr : &it->second;
  }
  void set_pick(const std::string& c, const std::string& m, bool pickable, std::optional<std::string> text) {
    if (pickable) {
      // An absent `text` still makes an entry: the prompt waits but its text is not held, and
      // restore_text() can supply it.
      picks[c][m] = std::move(text);
      return;
    }
    auto conv = picks.find(c);
    if (conv == picks.end()) return;
    conv->second.erase(m);
    if (conv->second.empty()) picks.erase(conv);
  }
};

namespace {

// A put writes one value at its path. A patch's data is an object whose keys are themselves paths
// below the event's path, each with its own value.
enum class EventKind { Put, Patch };

// Where the next value goes, from its path below the branch.
enum class Target {
  Envelope,        // the event data itself
  EnvelopePath,    // its "path"
  PatchData,       // a patch's "data": an object of path -> value
  Root,            // the whole branch
  Conversation,    // /c
  Messages,        // /c/messages
  Computer,        // /c/computer
  InsideComputer,  // below /c/computer
  Message,         // /c/messages/m
  Field,           // /c/messages/m/{role,status,text,cancel}
  InsideField,     // below one of those
  Ignored,
};

// Objects whose keys still mean something, innermost last in `frames_`. Arrays and ignored values
// get no frame; `skip_` counts through them.
enum class Frame { Envelope, Patch, Root, Conversation, Messages, Message };

enum class Scalar { Null, String, True, Other };

// Streams one event's data into the mirror's state: each value is applied as it is read, so a
// snapshot of the whole branch never exists as a tree.
class MirrorWriter : public nlohmann::json_sax<json> {
 public:
  // `known_path` is empty on the first read and set on the second, when `path` is ignored and
  // `data` can be applied wherever it stands. Only a reference is kept, so the optional must
  // outlive the writer.
  MirrorWriter(BranchMirrorState& s, EventKind kind, const std::optional<std::string>& known_path)
      : s_(s), kind_(kind), known_path_(known_path) {
    if (known_path_) append_segments(*known_path_, base_);
  }

  bool failed = false;            // not a well-formed event
  bool data_applied = false;
  bool data_before_path = false;  // "data" came first: read again once the path is known
  std::optional<std::string> path;
  bool at_root() const { return base_.empty(); }

  bool null() override { return scalar(Scalar::Null, nullptr); }
  bool boolean(bool v) override { return scalar(v ? Scalar::True : Scalar::Other, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Scalar::Other, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Scalar::Other, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::Other, nullptr); }
  bool binary(binary_t&) override { return scalar(Scalar::Other, nullptr); }
  bool string(string_t& v) override { return scalar(Scalar::String, &v); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool fail() {
    failed = true;
    return false;
  }
  bool scalar(Scalar kind, std::string* v);
  bool open(bool object);
  bool close();
  Target target_for(const std::vector<std::string>& segments);
  void set_field(std::uint8_t& flags, std::optional<std::string>& text, Scalar kind, std::string* v);
  void commit(std::uint8_t flags, std::optional<std::string> text, bool whole_object);
  // A field written on its own: the message's bits as they are, changed, written back.
  template <class Change>
  void change_message(Change change) {
    // Works on copies and hands them to commit(), so bits, text and pick change together. If a
    // message first came with role and text alone (1 + 4 = 5), its text was not kept; when
    // `pending` is then put at its status, the bits become 7 and the prompt becomes pickable
    // without a text.
    std::uint8_t flags = 0;
    std::optional<std::string> text;
    if (auto* conv = s_.find(conv_)) {
      if (auto* f = conv->messages.find(msg_)) flags = *f;
    }
    if (auto* kept = s_.kept_text(conv_, msg_)) text = *kept;
    change(flags, text);
    commit(flags, std::move(text), false);
  }
  void clear_computer() {
    if (auto* conv = s_.find(conv_)) {
      conv->computer.reset();
      s_.prune(conv_);
    }
  }

  BranchMirrorState& s_;
  EventKind kind_;
  const std::optional<std::string>& known_path_;
  std::vector<std::string> base_;
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;  // depth inside a value that changes nothing
  Target next_ = Target::Envelope;
  std::string conv_, msg_;
  // A key that names a conversation or a message, and what lies below it.
  void enter(std::string& name, std::string_view k, Target below) {
    name = k;
    next_ = below;
  }
  FieldId field_ = FieldId::None;
  std::uint8_t acc_flags_ = 0;  // the message object being read
  std::optional<std::string> acc_text_;
};

// Also sets conv_, msg_ and field_ as far as the path reaches, and the handlers read them later.
// `c1/messages/m1/status` gives Field with all three set; one segment more gives InsideField; a
// field the rules do not read gives Ignored at any depth.
Target MirrorWriter::target_for(const std::vector<std::string>& p) {
  if (p.empty()) return Target::Root;
  conv_ = p[0];
  if (p.size() == 1) return Target::Conversation;
  if (p[1] == schema::kComputer) return p.size() == 2 ? Target::Computer : Target::InsideComputer;
  if (p[1] != schema::kMessages) return Target::Ignored;
  if (p.size() == 2) return Target::Messages;
  msg_ = p[2];
  if (p.size() == 3) return Target::Message;
  field_ = field_of(p[3]);
  if (field_ == FieldId::None) return Target::Ignored;
  return p.size() == 4 ? Target::Field : Target::InsideField;
}

bool MirrorWriter::key(string_t& k) {
  if (skip_ > 0) return true;
  switch (frames_.back()) {
    case Frame::Envelope:
      if (k == "path") {
        next_ = known_path_ ? Target::Ignored : Target::EnvelopePath;
      } else if (k == "data") {
        if (!known_path_ && !path) {
          // Without the path there is no telling where the data goes. It is skipped now, and
          // apply() reads the event a second time.
          data_before_path = true;
          next_ = Target::Ignored;
        } else {
          next_ = kind_ == EventKind::Patch ? Target::PatchData : target_for(base_);
          data_applied = true;
        }
      } else {
        next_ = Target::Ignored;
      }
      break;
    case Frame::Patch: {
      // A patch key may be several levels deep: event path `/c1` and key `messages/m1/cancel` lead
      // to the cancel field of m1.
      std::vector<std::string> p = base_;
      append_segments(k, p);
      next_ = target_for(p);
      break;
    }
    case Frame::Root: enter(conv_, k, Target::Conversation); break;
    case Frame::Conversation:
      next_ = k == schema::kMessages ? Target::Messages : k == schema::kComputer ? Target::Computer : Target::Ignored;
      break;
    case Frame::Messages: enter(msg_, k, Target::Message); break;
    case Frame::Message:
      field_ = field_of(k);
      next_ = field_ == FieldId::None ? Target::Ignored : Target::Field;
      break;
  }
  return true;
}

void MirrorWriter::set_field(std::uint8_t& flags, std::optional<std::string>& text, Scalar kind, std::string* v) {
  bool on = false;
  switch (field_) {
    // `v` is null unless the scalar is a string, so the kind has to be tested first.
    case FieldId::Role: on = kind == Scalar::String && *v == schema::kRoleUser; break;
    case FieldId::Status: on = kind == Scalar::String && *v == schema::kPending; break;
    case FieldId::Cancel: on = kind == Scalar::True; break;
    case FieldId::Text:
      on = kind == Scalar::String && !v->empty();
      if (on) {
        text = std::move(*v);
      } else {
        text.reset();
      }
      break;
    case FieldId::None: return;
  }
  const std::uint8_t bit = bit_of(field_);
  flags = on ? (flags | bit) : (flags & ~bit);
}

// Writes a message's bits; its text stays only while it can be picked.
void MirrorWriter::commit(std::uint8_t flags, std::optional<std::string> text, bool whole_object) {
  // The frame of the message itself is still on top here, so its parent is the one below. Under a
  // whole `messages` object the table may be unsorted until finish() and may only be appended to;
  // a message put on its own goes in through set().
  const bool in_bulk = whole_object && frames_.size() >= 2 && frames_[frames_.size() - 2] == Frame::Messages;
  if (in_bulk) {
    s_.conversation(conv_).messages.append(msg_, flags);
  } else if (flags != 0) {
    s_.conversation(conv_).messages.set(msg_, flags);
  } else if (auto* conv = s_.find(conv_)) {
    // Reached through find() instead of conversation(): deleting a message of an unknown
    // conversation must not create one.
    conv->messages.set(msg_, 0);
    s_.prune(conv_);
  }
  const bool pickable = (flags & kPickable) == kPickable;
  s_.set_pick(conv_, msg_, pickable, pickable ? std::move(text) : std::nullopt);
}

bool MirrorWriter::scalar(Scalar kind, std::string* v) {
  if (skip_ > 0) return true;
  const Target t = std::exchange(next_, Target::Ignored);
  switch (t) {
    case Target::Envelope:
    case Target::PatchData:
      return fail();
    case Target::EnvelopePath:
      if (kind != Scalar::String) return fail();
      path = *v;
      base_.clear();
      append_segments(*v, base_);
      break;
    case Target::Root:
      // Only the data goes. Whether this makes a snapshot is decided in apply(), once the whole
      // event was read.
      s_.clear_data();
      break;
    case Target::Conversation:
      s_.erase_conversation(conv_);
      break;
    case Target::Messages:
      s_.clear_messages(conv_);
      s_.prune(conv_);
      break;
    case Target::Computer:
      if (kind == Scalar::String) {
        s_.conversation(conv_).computer = std::move(*v);
      } else {
        clear_computer();
      }
      break;
    case Target::InsideComputer:
      // A null below it deletes a child that a string cannot have, so the name stays. Any other
      // value means the computer is now an object, and no longer a name.
      if (kind != Scalar::Null) clear_computer();
      break;
    case Target::Message:  // a message that is not an object: none
      if (frames_.back() == Frame::Messages) {
        // Appended with no bits so that it also overrides an earlier entry of the same key;
        // finish() then drops it.
        s_.conversation(conv_).messages.append(msg_, 0);
        s_.set_pick(conv_, msg_, false, std::nullopt);
      } else {
        commit(0, std::nullopt, false);
      }
      break;
    case Target::Field:
      if (frames_.back() == Frame::Message) {
        set_field(acc_flags_, acc_text_, kind, v);
      } else {
        change_message([&](std::uint8_t& flags, std::optional<std::string>& text) { set_field(flags, text, kind, v); });
      }
      break;
    case Target::InsideField:  // the field becomes an object, no longer what the rules want
      if (kind != Scalar::Null) {
        change_message([&](std::uint8_t& flags, std::optional<std::string>& text) {
          set_field(flags, text, Scalar::Other, nullptr);
        });
      }
      break;
    case Target::Ignored:
      break;
  }
  return true;
}

bool MirrorWriter::open(bool object) {
  // Inside a skipped value only depth counts: `[[1]]` takes `skip_` to 1, 2, 1 and 0, after which
  // the enclosing frame goes on.
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  const Target t = std::exchange(next_, Target::Ignored);
  auto push = [&](Frame f) {
    if (!object) {
      skip_ = 1;
      return;
    }
    frames_.push_back(f);
  };
  switch (t) {
    case Target::Envelope:
      if (!object) return fail();
      frames_.push_back(Frame::Envelope);
      break;
    case Target::EnvelopePath:
      return fail();
    case Target::PatchData:
      if (!object) return fail();
      frames_.push_back(Frame::Patch);
      break;
    case Target::Root:
      s_.clear_data();
      push(Frame::Root);
      break;
    case Target::Conversation:
      s_.erase_conversation(conv_);
      push(Frame::Conversation);
      break;
    case Target::Messages:
      s_.clear_messages(conv_);
      if (object) s_.conversation(conv_);
      push(Frame::Messages);
      if (!object) s_.prune(conv_);
      break;
    case Target::Computer:
    case Target::InsideComputer:
      clear_computer();
      skip_ = 1;
      break;
    case Target::Message:
      if (object) {
        // A whole object replaces the message, so the bits start from nothing; old fields not in
        // it must not last.
        acc_flags_ = 0;
        acc_text_.reset();
        frames_.push_back(Frame::Message);
      } else {
        // scalar() takes its target from `next_`, and does nothing while `skip_` is above zero. So
        // the target is put back first and the skip set only afterwards.
        next_ = t;
        scalar(Scalar::Other, nullptr);
        skip_ = 1;
      }
      break;
    case Target::Field:
    case Target::InsideField:
      next_ = t;
      scalar(Scalar::Other, nullptr);
      skip_ = 1;
      break;
    case Target::Ignored:
      skip_ = 1;
      break;
  }
  return true;
}

bool MirrorWriter::close() {
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  const Frame f = frames_.back();
  switch (f) {
    case Frame::Message:
      commit(acc_flags_, std::move(acc_text_), true);
      acc_text_.reset();
      break;
    case Frame::Messages:
      if (auto* conv = s_.find(conv_)) conv->messages.finish();
      s_.prune(conv_);
      break;
    case Frame::Conversation:
      s_.prune(conv_);
      break;
    case Frame::Envelope:
    case Frame::Patch:
    case Frame::Root:
      break;
  }
  frames_.pop_back();
  return true;
}

}  // namespace

// These are defined where BranchMirrorState is complete, as destroying the pointer needs. A mirror
// that was moved from holds no state and must not be called.
BranchMirror::BranchMirror() : s_(std::make_unique<BranchMirrorState>()) {}
BranchMirror::~BranchMirror() = default;
BranchMirror::BranchMirror(BranchMirror&&) noexcept = default;
BranchMirror& BranchMirror::operator=(BranchMirror&&) noexcept = default;

bool BranchMirror::has_snapshot() const { return s_->has_snapshot; }

Result<void> BranchMirror::apply(std::string_view event_name, std::string_view data) {
  EventKind kind;
  if (event_name == "put") {
    kind = EventKind::Put;
  } else if (event_name == "patch") {
    kind = EventKind::Patch;
  } else {
    // Other event names change nothing and are no error.
    return {};
  }
  auto invalid = [&](const std::string& why) -> Result<void> {
    // The writer changes the state as it reads, so a failure may leave half an event behind. All
    // is dropped, has_snapshot too, until a put at the root brings the whole branch again.
    s_->clear();
    return Error{"a " + std::string(event_name) + " event the branch mirror cannot use: " + why, ErrorKind::Invalid};
  };
  // As the walk does: one bad string in an old message must not make the event unusable.
  std::string storage;
  auto mended = mend_json_strings(data, storage);
  if (!mended) return invalid(mended.error());

  const std::optional<std::string> no_path;
  MirrorWriter first(*s_, kind, no_path);
  const bool parsed = json::sax_parse(mended.value(), &first, json::input_format_t::json, true);
  if (!parsed || first.failed) return invalid("not an event's JSON");
  if (!first.path) return invalid("no path");
  bool applied = first.data_applied;
  if (first.data_before_path) {  // rare: servers send the path first
    MirrorWriter second(*s_, kind, first.path);
    if (!json::sax_parse(mended.value(), &second, json::input_format_t::json, true) || second.failed) {
      return invalid("not an event's JSON");
    }
    applied = second.data_applied;
  }
  if (!applied) return invalid("no data");
  // Only a put at `/` shows the whole branch. Its data may be null, which says the branch is
  // empty; a patch at the root names some children only.
  if (kind == EventKind::Put && first.at_root()) s_->has_snapshot = true;
  return {};
}

std::vector<MirroredPrompt> BranchMirror::pending() const {
  std::vector<MirroredPrompt> out;
  for (const auto& [conversation, picks] : s_->picks) {
    // Both maps are sorted, so prompts come in byte order of conversation, then message.
    for (const auto& [message, text] : picks) out.push_back({conversation, message, text});
  }
  return out;
}

bool BranchMirror::restore_text(std::string_view conversation, std::string_view message, std::string text) {
  if (text.empty()) return false;
  auto conv = s_->picks.find(conversation);
  if (conv == s_->picks.end()) return false;
  auto it = conv->second.find(message);
  // Refused as well when the prompt is no longer waiting or already has a text, so one fetched
  // late cannot replace one the stream brought.
  if (it == conv->second.end() || it->second) return false;
  it->second = std::move(text);
  return true;
}

std::optional<std::string_view> BranchMirror::computer(std::string_view conversation) const {
  auto it = s_->conversations.find(conversation);
  if (it == s_->conversations.end() || !it->second.computer) return std::nullopt;
  // The view points into the mirror and is good only until the computer is written or its
  // conversation removed.
  return std::string_view(*it->second.computer);
}

bool BranchMirror::cancel_requested(std::string_view conversation, std::string_view message) const {
  auto it = s_->conversations.find(conversation);
  if (it == s_->conversations.end()) return false;
  const auto* flags = it->second.messages.find(message);
  // The cancel bit is kept whatever the role and status, so a message that is no longer pending is
  // still found.
  return flags && (*flags & kCancel);
}

std::size_t BranchMirror::message_count() const {
  std::size_t n = 0;
  // Counts messages with at least one bit; others are not in the tables.
  for (const auto& [key, conv] : s_->conversations) n += conv.messages.size();
  return n;
}

}  // namespace farwick
