// Keeps, from the database's event stream of the branch /sessions/{uid}, just what picking
// prompts needs: the same picks as find_pending_prompts on the whole branch, at a small fraction
// of its memory, without fetching the branch again after every change.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace farwick {

struct BranchMirrorState;

// A message the pick rules choose: role "user", status "pending", text a non-empty string.
struct MirroredPrompt {
  std::string conversation;
  std::string message;
  // The text, or nothing when the mirror no longer has it: a message's text is kept only while
  // the message can be picked, so when one turns pending again (its status put back to
  // "pending") its text must be fetched (GET .../messages/{message}/text) and may be handed back
  // with restore_text().
  std::optional<std::string> text;
};

// Applies `put` and `patch` events (data {"path": ..., "data": ...}, paths relative to the branch)
// with the database's meaning: a put replaces the value at its path, null deletes it, writing
// below a value that is not an object turns it into one; a patch puts each of its children, whose
// keys may be paths of several segments. Arrays are plain values, as the walk treats them.
// Event data is read in one streaming pass, never as a tree; strings that are not valid Unicode
// are read with U+FFFD in their place, as the walk reads them.
class BranchMirror {
 public:
  BranchMirror();
  ~BranchMirror();
  BranchMirror(BranchMirror&&) noexcept;
  BranchMirror& operator=(BranchMirror&&) noexcept;

  // `put` and `patch` change the mirror; any other event (keep-alive, cancel, auth_revoked) is
  // the stream's business and leaves it as it is. An Invalid error when the data is not a
  // well-formed event; the mirror is then emptied (has_snapshot() false) since it may have taken
  // part of the event: reopen the stream, whose first put at "/" rebuilds it.
  Result<void> apply(std::string_view event_name, std::string_view data);

  // True once a put at "/" has been applied (and no error came after it).
  bool has_snapshot() const;

  // The pickable messages in byte order of conversation key, then of message key.
  std::vector<MirroredPrompt> pending() const;

  // Hands back a text fetched for a prompt that pending() gave without one. Ignored (false) when
  // the message is no longer pickable, already has its text, or `text` is empty.
  bool restore_text(std::string_view conversation, std::string_view message, std::string text);

  // The conversation's `computer` string (the computer that owns it), if it has one.
  std::optional<std::string_view> computer(std::string_view conversation) const;

  // True when the message's `cancel` field is the boolean true.
  bool cancel_requested(std::string_view conversation, std::string_view message) const;

  std::size_t message_count() const;  // messages with any field the rules look at

 private:
  std::unique_ptr<BranchMirrorState> s_;
};

}  // namespace farwick
