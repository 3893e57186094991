// Client of the hosted identity service: password sign-in, sign-up, deletion and token refresh over REST.
#pragma once

#include <string>

#include "platform/async.hpp"
#include "platform/result.hpp"

namespace farwick {

struct AuthResponse {
  std::string id_token;       // idToken
  std::string local_id;       // localId, the uid
  std::string refresh_token;  // refreshToken
};

struct RefreshResponse {
  std::string id_token;       // id_token
  std::string refresh_token;  // refresh_token
  std::string user_id;        // user_id
};

inline constexpr const char* kRefreshTokenExpired = "Refresh token expired";

// The service's published hosts, or the local emulator named by FIREBASE_AUTH_EMULATOR_HOST
// (host:port) at http://host:port/<service host>/… as the service's own tools do it.
std::string identity_base_url();
std::string secure_token_base_url();

Task<Result<AuthResponse>> sign_in_with_password(std::string api_key, std::string email, std::string password);
Task<Result<AuthResponse>> sign_up(std::string api_key, std::string email, std::string password);
// accounts:delete of the account `id_token` belongs to. The error carries the service's message.
Task<Result<void>> delete_account(std::string api_key, std::string id_token);
Task<Result<RefreshResponse>> refresh_auth_token(std::string api_key, std::string refresh_token);

}  // namespace farwick
