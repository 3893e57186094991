// The one place a running prompt's progress is written: the text as it grows, chunk `n` under its
// progress, and the summary beside the chunks ({text, step, updated}, for clients that read only
// those). With a key each text is sealed at its own place (each chunk on its own), so what a
// phone downloads while it watches still grows by chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/branch_texts.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"

namespace farwick {

// A PUT of the chunk's text under its number: written again after a failure, it lands once.
Task<Result<HttpResponse>> write_progress_chunk(BranchClient& db, const BranchTexts& texts, std::string conversation,
                                                std::string message, std::uint64_t n, std::string text);

// A PATCH of the progress' step, and of its text when there is one (else the text stays as it was).
Task<Result<HttpResponse>> write_progress_summary(BranchClient& db, const BranchTexts& texts,
                                                  std::string conversation, std::string message,
                                                  std::optional<std::string> text, std::string step);

// Bytes of the body write_progress_chunk sends for `text` without a key (for the pacing's figures).
std::string progress_chunk_body(std::string_view text);

}  // namespace farwick
