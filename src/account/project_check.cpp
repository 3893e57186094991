/*
 * Probes a Firebase project over the network and reports findings, each with a level and a text
 * that tells the user what to do. check_project runs the checks one after another: sign-in, then
 * sign-up if sign-in passed, then the database in any case. Each check makes a request whose
 * refusal is informative and sorts the reply by status and error code. A request that fails
 * becomes a finding as well, so callers look at the levels and not for an error result. The
 * sign-up check can create a real account, which it then tries to delete.
 */
#include "account/project_check.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "account/identity_client.hpp"
#include "platform/http_client.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

// The `.invalid` domain is reserved and never resolves, so the address cannot be anyone's mailbox.
constexpr const char* kProbeEmail = "setup-check@farwick.invalid";

CheckFinding passed(std::string text) { return {CheckFinding::Passed, std::move(text), false}; }
CheckFinding warning(std::string text) { return {CheckFinding::Warning, std::move(text), false}; }
// `no_network` is passed as true only where a request got no reply for a reason other than
// cancellation.
CheckFinding failed(std::string text, bool no_network = false) {
  return {CheckFinding::Failed, std::move(text), no_network};
}

std::string random_letters(int n) {
  std::random_device rd;
  std::string out;
  // The remainder picks an index from 0 to 35 in the 36 characters: 0 to 9 are digits, 10 is 'a'
  // and 35 is 'z'.
  for (int i = 0; i < n; ++i) out += "0123456789abcdefghijklmnopqrstuvwxyz"[rd() % 36];
  return out;
}

std::string random_password() { return random_letters(24); }

// The `error.message` of an identity service reply, or nothing.
std::optional<std::string> service_message(const json& doc) {
  // The order of the tests matters: `[]` on a const document requires the key to exist, so each
  // `contains` must come before it. A discarded parse already fails the first test.
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object() && doc["error"].contains("message") &&
      doc["error"]["message"].is_string()) {
    return doc["error"]["message"].get<std::string>();
  }
  return std::nullopt;
}

// The service's message without the detail that may follow " : ".
std::string error_code(const std::string& message) { return message.substr(0, message.find(" : ")); }

// Shown in error texts; long bodies (an HTML page) are cut.
std::string short_text(std::string text) {
  if (text.size() > 200) text = text.substr(0, 200) + "…";
  return text;
}

}  // namespace

// Warnings do not count against the project, so one with open sign-up can still pass. An empty
// list passes too.
bool ProjectCheck::passed() const {
  for (const auto& f : findings) {
    if (f.level == CheckFinding::Failed) return false;
  }
  return true;
}

bool ProjectCheck::sign_up_open() const {
  for (const auto& f : findings) {
    if (f.sign_up_open) return true;
  }
  return false;
}

// Texts keep the order in which the checks added their findings.
std::vector<std::string> ProjectCheck::texts(CheckFinding::Level level) const {
  std::vector<std::string> out;
  for (const auto& f : findings) {
    if (f.level == level) out.push_back(f.text);
  }
  return out;
}

// Signs in with a made-up account and reads the kind of refusal. An error about the account shows
// that the key was accepted and that password sign-in is on; an error about the key, the sign-in
// method or the set-up becomes a Failed finding that says what to change.
Task<CheckFinding> check_identity_service(std::string api_key) {
  json body;
  body["email"] = kProbeEmail;
  body["password"] = random_password();
  body["returnSecureToken"] = true;
  HttpClient client(co_await asio::this_coro::executor);
  auto reply = co_await client.post_json(identity_base_url() + "/v1/accounts:signInWithPassword?key=" + api_key,
                                         body.dump());
  if (!reply) {
    // A cancelled request says nothing about the network, so it gets neither the network advice
    // nor the `no_network` flag.
    if (reply.kind() == ErrorKind::Cancelled) co_return failed(reply.error());
    co_return failed("Firebase Authentication cannot be reached (" + reply.error() +
                         "): check this computer's network connection and try again",
                     true);
  }
  const auto doc = json::parse(reply->body, nullptr, false);
  // Only a real sign-in counts: a captive portal's page answers 200 too.
  if (reply->status >= 200 && reply->status <= 299 && doc.is_object() && doc.contains("idToken")) {
    co_return passed("Firebase Authentication accepts the Web API key");
  }
  const json* message = nullptr;
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object() && doc["error"].contains("message") &&
      doc["error"]["message"].is_string()) {
    message = &doc["error"]["message"];
  }
  if (!message) {
    co_return failed("Firebase Authentication answered " + status_text(reply->status) +
                     " with something that is not its usual reply: check the network (a proxy or captive portal "
                     "may be in the way) and try again");
  }
  const std::string text = message->get<std::string>();
  // Only the part before " : " is compared, so "INVALID_PASSWORD : some detail" becomes
  // "INVALID_PASSWORD". Without that separator find gives npos and the whole message is kept.
  const std::string code = error_code(text);
  // This refusal can arrive as a sentence and not as a code, so it is matched by its beginning as
  // well.
  if (text.starts_with("API key not valid") || code == "API_KEY_INVALID") {
    co_return failed(
        "Firebase Authentication does not accept this Web API key (API key not valid): copy it again from the "
        "Firebase console, Project settings → General → Web API key");
  }
  if (code == "PASSWORD_LOGIN_DISABLED" || code == "OPERATION_NOT_ALLOWED") {
    co_return failed(
        "Email/Password sign-in is not enabled for this project: in the Firebase console open Build → "
        "Authentication → Sign-in method, choose Email/Password, switch it on and save");
  }
  if (code == "CONFIGURATION_NOT_FOUND") {
    co_return failed(
        "Firebase Authentication is not set up for this project: in the Firebase console open Build → "
        "Authentication, press Get started and switch on Email/Password");
  }
  // Refusals of the made-up account itself: the key and password sign-in work.
  if (code == "EMAIL_NOT_FOUND" || code == "INVALID_LOGIN_CREDENTIALS" || code == "INVALID_PASSWORD" ||
      code == "USER_DISABLED" || code == "INVALID_EMAIL" || code == "TOO_MANY_ATTEMPTS_TRY_LATER") {
    co_return passed("Firebase Authentication accepts the Web API key and Email/Password sign-in is on");
  }
  // A code that is not listed above counts as a failure and is shown in the service's own words.
  co_return failed("Firebase Authentication refused the Web API key: " + short_text(text) +
                   ". Check the key in the Firebase console (Project settings → General) and its restrictions in "
                   "the Google Cloud console (APIs & Services → Credentials)");
}

// Learns whether sign-up is open by trying it. Apart from cancellation the result is never Failed:
// open sign-up and an undecided answer are both warnings, so they do not make
// ProjectCheck::passed() false.
Task<CheckFinding> check_sign_up(std::string api_key, bool owner_signed_up) {
  // Twelve random characters make a clash with a test account left by an earlier run very
  // unlikely; a clash would be refused and leave the question undecided.
  const std::string email = "setup-signup-check-" + random_letters(12) + "@farwick.invalid";
  json body;
  body["email"] = email;
  body["password"] = random_password();
  body["returnSecureToken"] = true;
  HttpClient client(co_await asio::this_coro::executor);
  auto reply = co_await client.post_json(identity_base_url() + "/v1/accounts:signUp?key=" + api_key, body.dump());
  if (!reply) {
    if (reply.kind() == ErrorKind::Cancelled) co_return failed(reply.error());
    co_return warning("Could not find out whether strangers can create accounts in this project (" + reply.error() +
                      "): run `farwick setup --check` again later");
  }
  const auto doc = json::parse(reply->body, nullptr, false);
  if (reply->status >= 200 && reply->status <= 299 && doc.is_object() && doc.contains("idToken") &&
      doc["idToken"].is_string()) {
    // The id token from the sign-up reply belongs to the new account, so this deletes that account
    // and no other.
    auto removed = co_await delete_account(api_key, doc["idToken"].get<std::string>());
    std::string text = "Anyone can create an account in this project (Email/Password sign-up is open) and use its "
                       "free quota: ";
    // Someone without an account yet is told to create it first, since closing sign-up would shut
    // them out as well.
    text += owner_signed_up ? kCloseSignUpSteps
                            : std::string("once your own account exists, ") + kCloseSignUpSteps;
    // A failed removal does not change the verdict. The address goes into the text so that the
    // user can find the account in the console.
    if (!removed) {
      text += ". The test account " + email + " made to find this out could not be removed (" + removed.error() +
              "): delete it under Build → Authentication → Users";
    }
    CheckFinding open = warning(std::move(text));
    open.sign_up_open = true;
    co_return open;
  }
  const auto message = service_message(doc);
  // Stays empty when the reply has no message; it then matches no code and the result is the
  // warning at the end.
  const std::string code = message ? error_code(*message) : std::string();
  // The service's answer when the console's "Enable create (sign-up)" is off.
  if (code == "ADMIN_ONLY_OPERATION") {
    co_return passed("Only the project's owner can create accounts: sign-up is closed to strangers");
  }
  co_return warning("Could not find out whether strangers can create accounts in this project (" +
                    (message ? short_text(*message) : "HTTP " + status_text(reply->status)) +
                    "): run `farwick setup --check` again later");
}

// Reads the root of the database without signing in, so a refusal is the good outcome. The 401 and
// 200 cases must be settled before the general error branch, which would otherwise report a proper
// refusal as a wrong address.
Task<CheckFinding> check_database(std::string db_url) {
  HttpClient client(co_await asio::this_coro::executor);
  // shallow: an open database answers with its top-level keys only, never its whole content.
  auto reply = co_await client.get(db_url + "/.json?shallow=true");
  if (!reply) {
    if (reply.kind() == ErrorKind::Cancelled) co_return failed(reply.error());
    co_return failed("The database cannot be reached (" + reply.error() +
                         "): check the address and this computer's network connection",
                     true);
  }
  const auto doc = json::parse(reply->body, nullptr, false);
  const bool is_json = !doc.is_discarded() && !reply->body_error;
  std::optional<std::string> error;
  // An error reply is an object holding `error` and nothing else. The size test keeps an open
  // database that has a top-level key of that name among others from being taken for one.
  if (is_json && doc.is_object() && doc.size() == 1 && doc.contains("error") && doc["error"].is_string()) {
    error = doc["error"].get<std::string>();
  }
  // The status alone is not enough: a proxy can answer 401 too, but without this JSON error.
  if (reply->status == 401 && error) {
    co_return passed("The Realtime Database answers and its rules refuse readers who are not signed in");
  }
  // An open database with no content answers null, which is valid JSON, so it is reported as open
  // as well.
  if (reply->status == 200 && is_json) {
    co_return warning(
        "Your database rules let anyone read and write: deploy database.rules.json (firebase deploy --only "
        "database), or paste it in the Firebase console under Build → Realtime Database → Rules and publish");
  }
  if (error) {
    co_return failed("The database at " + db_url + " answered " + status_text(reply->status) + ": " +
                     short_text(*error) +
                     ". Copy the address shown at the top of Build → Realtime Database → Data in the Firebase "
                     "console");
  }
  co_return failed(db_url + " does not answer as a Firebase Realtime Database (" + status_text(reply->status) +
                   "): copy the address shown at the top of Build → Realtime Database → Data in the Firebase "
                   "console, like https://PROJECT-default-rtdb.firebaseio.com");
}

Task<ProjectCheck> check_project(ServiceSettings settings, bool owner_signed_up) {
  ProjectCheck out;
  out.findings.push_back(co_await check_identity_service(settings.api_key));
  // The sign-up probe needs a key the service accepts and password sign-in switched on; without
  // them its answer would only repeat the first failure. The database check does not use the key,
  // so it runs regardless.
  if (out.findings.back().level == CheckFinding::Passed) {
    out.findings.push_back(co_await check_sign_up(settings.api_key, owner_signed_up));
  }
  out.findings.push_back(co_await check_database(settings.db_url));
  co_return out;
}

}  // namespace farwick
