// A conversation runs on one computer, so its CLI session (what it remembers) stays in one place:
// its `computer` names that computer. The first to claim a prompt of a conversation without one
// writes itself there against the node's ETag, so two computers never both take it.
#pragma once

#include <string>

#include "platform/async.hpp"
#include "platform/branch_client.hpp"

namespace farwick {

enum class Ownership { Ours, Theirs, Unknown };

struct Owned {
  Ownership ownership = Ownership::Unknown;  // Unknown: it could not be read or written now
  bool taken_now = false;                    // the name was written by this call
};

// Names this computer on the conversation unless another one is named there. Logs one
// "[daemon]" line when it must be tried again later.
Task<Owned> own_conversation(BranchClient& db, const std::string& conversation, const std::string& computer);

// A name written for a prompt that then was not ours to run is taken back: the conversation is
// not kept from whoever took the prompt, nor brought back as a stub holding only the name.
Task<> give_back_conversation(BranchClient& db, const std::string& conversation, const std::string& computer);

// The prompt was deleted after the conversation was named for it: when the whole conversation
// went, the name alone would bring it back as a stub.
Task<> unname_if_gone(BranchClient& db, const std::string& conversation);

}  // namespace farwick
