// The one client of the user's branch /sessions/{uid} of the realtime database, for the relay,
// the heartbeat and farwick-remote alike. It builds every address from path segments, adds the
// ID token when a request is sent, renews a refused token once and sends the request once more,
// opens event streams, and writes conditionally (compare-and-set) as one operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.hpp"
#include "platform/db_path.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"

namespace farwick {

// Gives an ID token to use instead of `refused`: a renewed one, or the one another holder of the
// same sign-in renewed meanwhile.
using RenewToken = std::function<Task<Result<std::string>>(std::string refused)>;

struct BranchAccount {
  std::string db_url;
  std::string uid;
  std::string id_token;
};

// A conditional write's change, computed from the node as it was read.
struct CasStep {
  enum class Kind { Write, Delete, Leave } kind = Kind::Leave;
  std::string body;  // Write: the JSON written in place of the node

  static CasStep write(std::string body) { return {Kind::Write, std::move(body)}; }
  static CasStep remove() { return {Kind::Delete, {}}; }
  static CasStep leave() { return {}; }
};

struct CasChange {
  // The node's JSON text as read ("null" when it does not exist) to the change; may await other
  // requests before it decides.
  std::function<Task<CasStep>(std::string_view node)> compute;
  // After a write whose reply was lost, the node as read back: true when it shows the write.
  // Without it a lost reply is looked at like a conflict (read, computed again).
  std::function<bool(std::string_view node)> landed;
};

struct CasOptions {
  int tries = 3;  // reads and writes against a node that keeps changing, at most
  // A read already made with its ETag (X-Firebase-ETag), used in place of the first read.
  std::optional<HttpResponse> first_read;
  // A server error (5xx) or a lost reply on the write is tried again after this pause times the
  // try; without it such a failure ends the operation.
  std::optional<std::chrono::milliseconds> retry_pause;
};

struct CasOutcome {
  enum class Kind {
    Written,       // the change is in the database
    Left,          // compute chose to write nothing; `node` is what it saw
    KeptChanging,  // every try met a change made meanwhile (412)
    ReadFailed,    // the node or its ETag could not be read; see `error`
    WriteFailed,   // the write was refused or lost; see `error`
  };
  Kind kind = Kind::ReadFailed;
  std::string node;  // the node as last read
  Error error;       // ReadFailed, WriteFailed
};

class BranchClient {
 public:
  // `http` must outlive the client; `renew` is called on a 401.
  BranchClient(HttpClient& http, BranchAccount account, RenewToken renew);

  // The same account and token on another connection pool (e.g. one with short limits).
  BranchClient on(HttpClient& http) const;

  const std::string& id_token() const { return account_.id_token; }
  const BranchAccount& account() const { return account_; }

  // {db_url}/sessions/{uid}/{segment}….json?auth={token}[&query], every key encoded on its own.
  std::string address(const DbPath& path, std::string_view query = {}) const;

  // One request. A 401 renews the token through `renew` and sends it once more with the new one;
  // when the renewal fails the 401 is given. Fails only when no status arrived.
  Task<Result<HttpResponse>> send(std::string method, DbPath path, std::optional<std::string> body = std::nullopt,
                                  std::vector<std::string> headers = {}, std::string query = {});
  Task<Result<HttpResponse>> get(DbPath path, std::string query = {});
  Task<Result<HttpResponse>> put(DbPath path, std::string body);
  Task<Result<HttpResponse>> post(DbPath path, std::string body);
  Task<Result<HttpResponse>> patch(DbPath path, std::string body, std::string query = {});
  Task<Result<HttpResponse>> remove(DbPath path);

  // Renews the token now (an event stream was refused); the new token is used from then on.
  Task<Result<std::string>> renew();

  // Follows the node as an event stream (`Accept: text/event-stream`) with the token as it is; a
  // refused token shows as the head's 401 (see renew()).
  Task<Result<StreamEnd>> stream(DbPath path, StreamHandlers handlers, StreamLimits limits = {});

  // Reads the node with its ETag, computes the change from what was read and writes it under
  // `if-match`. A 412 (changed meanwhile) computes again from the node the reply carries, or a
  // fresh read; a lost reply reads the node back and asks `landed`. At most options.tries writes.
  Task<CasOutcome> compare_and_set(DbPath path, CasChange change, CasOptions options);
  Task<CasOutcome> compare_and_set(DbPath path, CasChange change);

 private:
  HttpClient* http_;
  BranchAccount account_;
  RenewToken renew_;
};

// A 2xx reply; for a read, with its whole body.
bool written(const Result<HttpResponse>& r);
bool read_whole(const Result<HttpResponse>& r);
// "HTTP 503 Service Unavailable", or the transport's text: for log lines.
std::string failure_of(const Result<HttpResponse>& r);

// The header that asks the database for a node's ETag.
inline constexpr const char* kWantEtag = "X-Firebase-ETag: true";

}  // namespace farwick
