#include "platform/branch_client.hpp"

#include "platform/db_address.hpp"

namespace farwick {

BranchClient::BranchClient(HttpClient& http, BranchAccount account, RenewToken renew)
    : http_(&http), account_(std::move(account)), renew_(std::move(renew)) {}

BranchClient BranchClient::on(HttpClient& http) const { return BranchClient(http, account_, renew_); }

std::string BranchClient::address(const DbPath& path, std::string_view query) const {
  const std::vector<std::string_view> segments(path.begin(), path.end());
  return DbAddress(account_.db_url, account_.uid, account_.id_token).node(segments, query);
}

Task<Result<HttpResponse>> BranchClient::send(std::string method, DbPath path, std::optional<std::string> body,
                                              std::vector<std::string> headers, std::string query) {
  HttpRequest first{method, address(path, query), body, headers};
  auto reply = co_await http_->send(std::move(first));
  if (!reply || reply->status != 401) co_return reply;
  auto renewed = co_await renew();
  if (!renewed) co_return reply;
  HttpRequest again{std::move(method), address(path, query), std::move(body), std::move(headers)};
  co_return co_await http_->send(std::move(again));
}

Task<Result<HttpResponse>> BranchClient::get(DbPath path, std::string query) {
  return send("GET", std::move(path), std::nullopt, {}, std::move(query));
}

Task<Result<HttpResponse>> BranchClient::put(DbPath path, std::string body) {
  return send("PUT", std::move(path), std::move(body));
}

Task<Result<HttpResponse>> BranchClient::post(DbPath path, std::string body) {
  return send("POST", std::move(path), std::move(body));
}

Task<Result<HttpResponse>> BranchClient::patch(DbPath path, std::string body, std::string query) {
  return send("PATCH", std::move(path), std::move(body), {}, std::move(query));
}

Task<Result<HttpResponse>> BranchClient::remove(DbPath path) { return send("DELETE", std::move(path)); }

Task<Result<std::string>> BranchClient::renew() {
  if (!renew_) co_return Error{"the token cannot be renewed", ErrorKind::Refused};
  auto renewed = co_await renew_(account_.id_token);
  if (renewed) account_.id_token = renewed.value();
  co_return renewed;
}

Task<Result<StreamEnd>> BranchClient::stream(DbPath path, StreamHandlers handlers, StreamLimits limits) {
  HttpRequest request{"GET", address(path), std::nullopt, {"Accept: text/event-stream"}};
  co_return co_await http_->stream(std::move(request), std::move(handlers), limits);
}

bool written(const Result<HttpResponse>& r) { return r && r->status >= 200 && r->status <= 299; }

bool read_whole(const Result<HttpResponse>& r) { return written(r) && !r->body_error; }

std::string failure_of(const Result<HttpResponse>& r) {
  if (!r) return r.error();
  if (r->body_error) return *r->body_error;
  return "HTTP " + status_text(r->status);
}

}  // namespace farwick
