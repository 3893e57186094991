/*
 * Sends database requests for the signed-in user through the shared branch client and turns each
 * HTTP answer into a status, a JSON body and an error text. When the branch client needs a new
 * token it calls back into this object, which renews the session and replaces its own copy. A
 * renewal failure is set aside during the request so that the resulting 401 can explain itself.
 * Failed replies can then be printed and mapped to an exit code.
 */
#include "remote/remote_branch.hpp"

#include <iostream>

#include "platform/branch_schema.hpp"
#include "platform/json_mend.hpp"
#include "remote/exit_codes.hpp"

namespace farwick::remote {
namespace {

DbReply to_reply(const HttpResponse& r) {
  DbReply out;
  out.status = r.status;
  if (!r.body_error) {
    // A bad string in one old message must not make the whole branch unreadable. Keys in byte
    // order: for push keys that is creation order.
    std::string mended_storage;
    if (auto text = mend_json_strings(r.body, mended_storage)) {
      // Parsing with exceptions off yields a discarded value for text that is not JSON, which
      // becomes null.
      out.body = nlohmann::json::parse(text.value(), nullptr, false);
      if (out.body.is_discarded()) out.body = nullptr;
    }
  }
  if (!out.ok()) {
    if (auto text = schema::string_field(out.body, "error"); !text.empty()) {
      out.error_text = std::move(text);
    } else {
      out.error_text = r.body.substr(0, 200);
    }
  }
  return out;
}

}  // namespace

// The callback captures `this`, so the object must stay where it was built. `branch_` is declared
// last because its initializer reads `http_`, `settings_` and `who_`.
RemoteBranch::RemoteBranch(Executor ex, RemoteSettings settings, SignedIn who, DeviceKey key)
    : http_(std::move(ex)),
      settings_(std::move(settings)),
      who_(std::move(who)),
      key_(std::move(key)),
      branch_(http_, BranchAccount{settings_.db_url, who_.uid, who_.id_token},
              [this](std::string refused) { return renew(std::move(refused)); }) {}

Task<Result<std::string>> RemoteBranch::renew(std::string refused) {
  (void)refused;  // one holder of the session here: a refusal always calls for a new token
  renewal_failure_.reset();
  // The qualified name is needed: a plain `renew` would find this member. On failure `who_` keeps
  // the old session.
  auto renewed = co_await farwick::remote::renew(settings_, who_);
  if (!renewed) {
    renewal_failure_ = renewed.error();
    co_return renewed.failure();
  }
  who_ = std::move(renewed.value());
  co_return who_.id_token;
}

Task<Result<DbReply>> RemoteBranch::call(std::string method, DbPath path, std::optional<std::string> json_body,
                                         std::string query) {
  // Cleared first so that an earlier request's failure is not appended to this one's 401.
  renewal_failure_.reset();
  std::vector<std::string> no_headers;
  auto sent = co_await branch_.send(std::move(method), std::move(path), std::move(json_body), std::move(no_headers),
                                    std::move(query));
  if (!sent) co_return sent.failure();
  DbReply reply = to_reply(sent.value());
  if (reply.status == 401 && renewal_failure_) {
    reply.error_text += " (renewing the token failed: " + *renewal_failure_ + ")";
  }
  co_return reply;
}

Task<Result<StreamEnd>> RemoteBranch::stream(DbPath path, StreamHandlers handlers, StreamLimits limits) {
  return branch_.stream(std::move(path), std::move(handlers), limits);
}

// A 401 gives kAuthRefused; no answer and any other status, say 404 or 500, both give
// kUnreachable.
int report_db_failure(std::string_view doing, const Result<DbReply>& reply, const RemoteBranch& db) {
  std::cerr << "farwick-remote: " << doing << ": ";
  if (!reply) {
    std::cerr << "no answer from the database at " << db.settings().db_url << " (" << reply.error() << ")\n";
    return kUnreachable;
  }
  if (reply->status == 401) {
    std::cerr << "the database refused the token of " << db.who().email << ": " << reply->error_text
              << " (are its rules deployed, and is this the right database and account?)\n";
    return kAuthRefused;
  }
  std::cerr << "the database answered HTTP " << status_text(reply->status)
            << (reply->error_text.empty() ? "" : ": " + reply->error_text) << "\n";
  return kUnreachable;
}

}  // namespace farwick::remote
