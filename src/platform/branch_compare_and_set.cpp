// BranchClient::compare_and_set: the database's conditional write (ETag and if-match), with its
// conflicts and lost replies, in one place.
#include "platform/branch_client.hpp"

namespace farwick {
namespace {

// A read fit to compute from: a whole body and its ETag.
bool usable(const Result<HttpResponse>& r) { return read_whole(r) && r->header("etag").has_value(); }

Error read_failure(const Result<HttpResponse>& r) {
  if (read_whole(r)) return Error{"no ETag in the reply", ErrorKind::Invalid};
  if (!r) return r.failure();
  return Error{failure_of(r), r->body_error ? ErrorKind::Transport : ErrorKind::Refused};
}

Error write_failure(const Result<HttpResponse>& r) {
  if (!r) return r.failure();
  return Error{failure_of(r), r->status >= 500 ? ErrorKind::Failed : ErrorKind::Refused};
}

bool passing(const Result<HttpResponse>& r) { return r ? r->status >= 500 : r.kind() == ErrorKind::Transport; }

}  // namespace

Task<CasOutcome> BranchClient::compare_and_set(DbPath path, CasChange change) {
  CasOptions defaults;
  return compare_and_set(std::move(path), std::move(change), std::move(defaults));
}

Task<CasOutcome> BranchClient::compare_and_set(DbPath path, CasChange change, CasOptions options) {
  std::optional<HttpResponse> seen = std::move(options.first_read);
  if (seen && !seen->header("etag")) seen.reset();
  CasOutcome out;
  const std::vector<std::string> want_etag{kWantEtag};
  for (int attempt = 0; attempt < options.tries; ++attempt) {
    if (!seen) {
      auto read = co_await send("GET", path, std::nullopt, want_etag);
      if (!usable(read)) {
        out.kind = CasOutcome::Kind::ReadFailed;
        out.error = read_failure(read);
        co_return out;
      }
      seen = std::move(read.value());
    }
    out.node = seen->body.empty() ? "null" : seen->body;
    const std::string etag = *seen->header("etag");
    seen.reset();
    CasStep step = co_await change.compute(out.node);
    if (step.kind == CasStep::Kind::Leave) {
      out.kind = CasOutcome::Kind::Left;
      co_return out;
    }
    const bool deleting = step.kind == CasStep::Kind::Delete;
    std::optional<std::string> body;
    if (!deleting) body = std::move(step.body);
    std::vector<std::string> if_match{"if-match: " + etag};
    auto put = co_await send(deleting ? "DELETE" : "PUT", path, std::move(body), std::move(if_match));
    if (written(put)) {
      out.kind = CasOutcome::Kind::Written;
      co_return out;
    }
    if (put && put->status == 412) {
      // The reply carries the node as it is now and its ETag: compute again from that.
      if (!put->body_error && put->header("etag")) seen = std::move(put.value());
      continue;
    }
    if (!put && put.kind() == ErrorKind::Transport && change.landed) {
      // The reply was lost, not necessarily the write.
      auto check = co_await send("GET", path, std::nullopt, want_etag);
      if (read_whole(check) && change.landed(check->body.empty() ? "null" : check->body)) {
        out.kind = CasOutcome::Kind::Written;
        co_return out;
      }
      if (options.retry_pause && usable(check)) {
        seen = std::move(check.value());
        continue;
      }
    }
    if (!options.retry_pause || !passing(put) || attempt + 1 == options.tries) {
      out.kind = CasOutcome::Kind::WriteFailed;
      out.error = write_failure(put);
      co_return out;
    }
    co_await sleep_for(*options.retry_pause * (attempt + 1));
  }
  out.kind = CasOutcome::Kind::KeptChanging;
  co_return out;
}

}  // namespace farwick
