// The computer's answer to a remote client's request for the diff of one run (a session request
// of kind schema::kRunDiff): the whole run's unified diff or one file's, at most kRunDiffLimit bytes
// (then `cut`), sealed at "answer/diff"; or an error text (answer_texts.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/branch_texts.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"

namespace farwick {

// `request` is the record at _sessionRequests/<id>, addressed to this computer; the runs are
// those remembered in `memory_folder` (RunMemory), none without one.
Task<nlohmann::ordered_json> run_diff_answer(BranchClient& db, BranchTexts texts,
                                             std::optional<std::filesystem::path> memory_folder, std::string id,
                                             nlohmann::json request);

}  // namespace farwick
