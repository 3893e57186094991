// What a prompt's attachments add to its run: the pictures as image blocks beside its text (those
// the Messages API would refuse as too large by their paths instead), the other files named in its
// text by their paths on this computer, and the conversation's folder of
// attachments readable to the CLI (--add-dir), so a follow-up may refer to earlier ones too.
#pragma once

#include <string>
#include <vector>

#include "crypto/branch_texts.hpp"
#include "daemon/cli/runner.hpp"
#include "daemon/stream/snapshot_walk.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/result.hpp"

namespace farwick {

struct AttachmentHandover {
  std::string text;                   // the prompt's text, with one "Attached: PATH" line per file
  std::vector<PictureBlock> pictures;
  std::vector<std::string> add_dirs;  // the conversation's folder, when it has one
};

// The prompt's `count` attachments received (branch_attachments.hpp) and turned into the above;
// with none, only the conversation's folder of earlier ones. An error's text is the answer the
// prompt gets instead of a run.
Task<Result<AttachmentHandover>> hand_over_attachments(BranchClient& db, const BranchTexts& texts, const PendingPrompt& p,
                                                       int count);

}  // namespace farwick
