// `send --attach FILE`: the files read and checked against a prompt's limits before anything is
// written, the computer asked whether it takes attachments, and each file written under the prompt
// (chunks, then its description) before the prompt itself.
#pragma once

#include <string>
#include <vector>

#include "crypto/attachment_records.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"
#include "remote/remote_branch.hpp"

namespace farwick::remote {

// The files as they are, named by their last path part. Invalid with a text for the person: more
// than schema::kAttachmentsPerPrompt files, more than schema::kAttachmentBytesPerPrompt in all, or
// a file that cannot be read. Read before the runtime starts, as the prompt from stdin is.
Result<std::vector<AttachmentUpload>> load_attachments(const std::vector<std::string>& paths);

// kOk when `computer` (its id; empty: every computer that reports, as any may take the prompt)
// says in its presence record that it takes attachments; else says schema::kAttachmentsTooOld and
// gives kUsage, or the code of a failed read.
Task<int> check_takes_attachments(RemoteBranch& db, std::string computer);

// Writes the files under prompt `message` (not yet written): each chunk, then each description.
// kOk, or the code of a failed write (said).
Task<int> write_attachments(RemoteBranch& db, std::string conversation, std::string message,
                            const std::vector<AttachmentUpload>& files);

}  // namespace farwick::remote
