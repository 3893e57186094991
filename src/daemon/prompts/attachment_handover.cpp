#include "daemon/prompts/attachment_handover.hpp"

#include "daemon/attachments/branch_attachments.hpp"
#include "platform/log.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

// The Messages API takes a picture of at most 5 MB (as published); larger ones go by their path,
// which the CLI's own tools read, rather than failing the whole prompt.
constexpr std::size_t kLargestPictureBlock = 5'000'000 / 4 * 3;  // bytes, so the base64 is 5 MB at most

}  // namespace

Task<Result<AttachmentHandover>> hand_over_attachments(BranchClient& db, const BranchTexts& texts, const PendingPrompt& p,
                                                       int count) {
  AttachmentHandover out;
  out.text = p.text;
  auto root = attachments_root();
  if (!root) {
    if (count == 0) co_return out;  // nothing of this prompt's is lost
    log_line("[attachments] Not run: no folder for the attachments: " + root.error());
    co_return Error{"This computer could not keep this prompt's attachments (" + root.error() + "); nothing was run.",
                    ErrorKind::Io};
  }
  if (count > 0) {
    auto received = co_await receive_prompt_attachments(db, texts, p.conversation, p.message, count, *root);
    if (!received) {
      log_line("[attachments] Not run: prompt " + p.message + ": " + received.error());
      co_return received.failure();
    }
    std::string named;
    for (auto& r : *received) {
      if (r.file.picture && r.picture_bytes.size() <= kLargestPictureBlock) {
        out.pictures.push_back(PictureBlock{std::string(*r.file.picture), std::move(r.picture_bytes)});
      } else {
        named.append("\nAttached: ").append(path_text(r.file.path));
      }
    }
    if (!named.empty()) out.text.append("\n").append(named);
  }
  if (auto folder = conversation_attachments_folder(*root, p.conversation)) out.add_dirs.push_back(path_text(*folder));
  co_return out;
}

}  // namespace farwick
