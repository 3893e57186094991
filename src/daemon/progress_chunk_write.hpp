// The one place a running prompt's text is written as it grows: chunk `n` under its progress.
// Every chunk goes through here, so a branch whose texts are sealed can seal each chunk on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/async.hpp"
#include "platform/branch_client.hpp"

namespace farwick {

// A PUT of the chunk's text under its number: written again after a failure, it lands once.
Task<Result<HttpResponse>> write_progress_chunk(BranchClient& db, std::string conversation, std::string message,
                                                std::uint64_t n, std::string text);

// Bytes of the body write_progress_chunk sends for `text` (for the pacing's figures).
std::string progress_chunk_body(std::string_view text);

}  // namespace farwick
