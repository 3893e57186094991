// remote-session.json: farwick-remote's own kept sign-in, beside farwick's session.json and in
// the same form (e-mail, uid, refresh token; never the password, never the ID token).
#pragma once

#include <filesystem>
#include <optional>

#include "state/session_store.hpp"

namespace farwick::remote {

std::filesystem::path remote_session_path(const std::filesystem::path& folder);

std::optional<SavedSession> load_remote_session(const std::filesystem::path& folder);

// Owner-only access from the first byte, replaced atomically; false when it could not be written.
bool save_remote_session(const std::filesystem::path& folder, const SavedSession& session);

void delete_remote_session(const std::filesystem::path& folder);

}  // namespace farwick::remote
