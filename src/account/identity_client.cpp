/*
 * Sends JSON requests to Google's Identity Toolkit and Secure Token REST services and turns the
 * replies into typed results. Sign-in and sign-up differ only in their path and share
 * password_exchange, while deletion and token refresh build their own requests. Each call makes
 * its own HttpClient on the current coroutine's executor and works out the base address anew, so
 * nothing is kept from one call to the next. Where tokens are returned, a required field that is
 * absent or not a string is an error, not an empty value.
 */
#include "account/identity_client.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;

// An unset variable and an empty one both give an empty host, which the two address functions take
// to mean the hosted service.
std::string emulator_host() {
  const char* h = std::getenv("FIREBASE_AUTH_EMULATOR_HOST");
  return h ? std::string(h) : std::string();
}

// The string value of a required key, or nothing.
const nlohmann::json* required_string(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return nullptr;
  // Points into `doc`, so callers must copy the string out while that document still exists.
  return &*it;
}

// Failures are sorted in a fixed order: no reply, an error with the body, a body that is not a
// JSON object, and only then the status. A 2xx reply must carry all of idToken, localId and
// refreshToken; any other status must carry error.message, whose text becomes the error. A reply
// that fits neither shape gives kDecodeError.
Task<Result<AuthResponse>> password_exchange(std::string path, std::string api_key, std::string email,
                                             std::string password) {
  ojson body;
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  body["returnSecureToken"] = true;
  // The `replace` handler puts U+FFFD in place of invalid UTF-8; with the default handler, dump
  // would throw on a badly encoded email or password.
  std::string text = body.dump(-1, ' ', false, ojson::error_handler_t::replace);
  body = nullptr;  // the password lives only in the request body from here on

  HttpClient client(co_await asio::this_coro::executor);
  auto reply = co_await client.post_json(identity_base_url() + path + "?key=" + api_key, std::move(text));
  if (!reply) co_return Error{reply.error()};
  if (reply->body_error) co_return Error{*reply->body_error};
  // With exceptions turned off, a parse failure comes back as a discarded value, which has to be
  // tested for before use.
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) co_return Error{kDecodeError};
  if (reply->status >= 200 && reply->status <= 299) {
    auto* id = required_string(doc, "idToken");
    auto* uid = required_string(doc, "localId");
    auto* refresh = required_string(doc, "refreshToken");
    if (!id || !uid || !refresh) co_return Error{kDecodeError};
    co_return AuthResponse{id->get<std::string>(), uid->get<std::string>(), refresh->get<std::string>()};
  }
  auto err = doc.find("error");
  if (err == doc.end() || !err->is_object()) co_return Error{kDecodeError};
  auto* message = required_string(*err, "message");
  if (!message) co_return Error{kDecodeError};
  co_return Error{message->get<std::string>()};
}

}  // namespace

std::string identity_base_url() {
  auto emu = emulator_host();
  return emu.empty() ? "https://identitytoolkit.googleapis.com"
                     : "http://" + emu + "/identitytoolkit.googleapis.com";
}

std::string secure_token_base_url() {
  auto emu = emulator_host();
  return emu.empty() ? "https://securetoken.googleapis.com" : "http://" + emu + "/securetoken.googleapis.com";
}

Task<Result<AuthResponse>> sign_in_with_password(std::string api_key, std::string email, std::string password) {
  return password_exchange("/v1/accounts:signInWithPassword", std::move(api_key), std::move(email),
                           std::move(password));
}

Task<Result<AuthResponse>> sign_up(std::string api_key, std::string email, std::string password) {
  return password_exchange("/v1/accounts:signUp", std::move(api_key), std::move(email), std::move(password));
}

// The status alone decides success. The body of a refusal is read only to find a text for the
// error.
Task<Result<void>> delete_account(std::string api_key, std::string id_token) {
  ojson body;
  body["idToken"] = std::move(id_token);
  HttpClient client(co_await asio::this_coro::executor);
  auto reply = co_await client.post_json(identity_base_url() + "/v1/accounts:delete?key=" + api_key,
                                         body.dump(-1, ' ', false, ojson::error_handler_t::replace));
  if (!reply) co_return reply.failure();
  if (reply->status >= 200 && reply->status <= 299) co_return Result<void>{};
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  // Stays null when the body is not JSON or has no error.message string; the error text is then
  // made from the status, such as "HTTP 503".
  const nlohmann::json* message = nullptr;
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) message = required_string(doc["error"], "message");
  co_return Error{message ? message->get<std::string>() : "HTTP " + std::to_string(reply->status), ErrorKind::Refused};
}

Task<Result<RefreshResponse>> refresh_auth_token(std::string api_key, std::string refresh_token) {
  ojson body;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = std::move(refresh_token);
  HttpClient client(co_await asio::this_coro::executor);
  auto reply = co_await client.post_json(secure_token_base_url() + "/v1/token?key=" + api_key,
                                         body.dump(-1, ' ', false, ojson::error_handler_t::replace));
  if (!reply) co_return reply.failure();
  // Any status outside 200 to 299 gives this one error, before the body is looked at. A request
  // that got no reply has already left with its own kind, so a caller can tell the two apart.
  if (reply->status < 200 || reply->status > 299) co_return Error{kRefreshTokenExpired, ErrorKind::Refused};
  if (reply->body_error) co_return Error{*reply->body_error, ErrorKind::Transport};
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) co_return Error{kDecodeError, ErrorKind::Invalid};
  auto* id = required_string(doc, "id_token");
  auto* refresh = required_string(doc, "refresh_token");
  auto* uid = required_string(doc, "user_id");
  if (!id || !refresh || !uid) co_return Error{kDecodeError, ErrorKind::Invalid};
  // The fields are filled by position, and here the refresh token comes second, while in
  // AuthResponse it comes third. All are strings, so a swap would still compile.
  co_return RefreshResponse{id->get<std::string>(), refresh->get<std::string>(), uid->get<std::string>()};
}

}  // namespace farwick
