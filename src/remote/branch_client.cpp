/*
 * Carries each request to the database and turns the HTTP answer into a DbReply, so that callers
 * can test fields without catching parse errors. The address holds the token and is built anew for
 * each attempt, which is how a renewal stored in who_ reaches the retry and the later calls and
 * streams. A missing answer is a failed Result, while an HTTP error is a successful Result whose
 * reply is not ok; report_db_failure keeps the two apart.
 */
#include "remote/branch_client.hpp"

#include <iostream>

#include "platform/db_address.hpp"
#include "platform/json_mend.hpp"
#include "remote/exit_codes.hpp"

namespace farwick::remote {
namespace {

DbReply to_reply(const HttpResponse& r) {
  DbReply out;
  out.status = r.status;
  if (!r.body_error) {
    // A bad string in one old message must not make the whole branch unreadable.
    std::string mended_storage;
    if (auto text = mend_json_strings(r.body, mended_storage)) {
      out.body = nlohmann::json::parse(text.value(), nullptr, false);
      if (out.body.is_discarded()) out.body = nullptr;
    }
  }
  if (!out.ok()) {
    if (out.body.is_object() && out.body.contains("error") && out.body["error"].is_string()) {
      out.error_text = out.body["error"].get<std::string>();
    } else {
      // An error answer without the service's JSON, such as a proxy's HTML page, is quoted by its
      // first 200 bytes only.
      out.error_text = r.body.substr(0, 200);
    }
  }
  return out;
}

}  // namespace

BranchClient::BranchClient(Executor ex, RemoteSettings settings, SignedIn who)
    : http_(std::move(ex)), settings_(std::move(settings)), who_(std::move(who)) {}

std::string BranchClient::address(const std::vector<std::string>& segments, const std::string& query) const {
  const std::vector<std::string_view> path(segments.begin(), segments.end());
  return DbAddress(settings_.db_url, who_.uid, who_.id_token).node(path, query);
}

Task<Result<DbReply>> BranchClient::call(std::string method, std::vector<std::string> segments,
                                         std::optional<std::string> json_body, std::string query) {
  for (int attempt = 0;; ++attempt) {
    // Method and body are copied, not moved, because a second attempt sends them again.
    HttpRequest request{method, address(segments, query), json_body, {}};
    auto sent = co_await http_.send(std::move(request));
    if (!sent) co_return sent.failure();
    DbReply reply = to_reply(sent.value());
    if (reply.status != 401 || attempt > 0) co_return reply;
    auto renewed = co_await renew(settings_, who_);
    if (!renewed) {
      // The reply keeps its status 401 instead of becoming a failed Result, so report_db_failure
      // still ends in kAuthRefused and not in kUnreachable.
      reply.error_text += " (renewing the token failed: " + renewed.error() + ")";
      co_return reply;
    }
    who_ = std::move(renewed.value());
  }
}

Task<Result<StreamEnd>> BranchClient::stream(std::vector<std::string> segments, StreamHandlers handlers,
                                              StreamLimits limits) {
  HttpRequest request{"GET", address(segments, {}), std::nullopt, {"Accept: text/event-stream"}};
  co_return co_await http_.stream(std::move(request), std::move(handlers), limits);
}

int report_db_failure(std::string_view doing, const Result<DbReply>& reply, const BranchClient& db) {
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
