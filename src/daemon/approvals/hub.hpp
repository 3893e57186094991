// The broker's shared state, for approvals/broker.cpp and approvals/run.cpp only.
#pragma once

#include <asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "daemon/approvals/broker.hpp"

namespace farwick {

using ApprovalStrand = asio::strand<Executor>;

// One call of a run waiting for its answer.
struct PendingApproval {
  PendingApproval(const ApprovalStrand& strand, std::shared_ptr<const ApprovalRequest> r)
      : request(std::move(r)), timer(strand) {}
  const std::shared_ptr<const ApprovalRequest> request;
  asio::steady_timer timer;                   // the time limit; touched on the strand only
  std::optional<ApprovalSettlement> settled;  // under the run's mutex
};

struct ApprovalRunState {
  ApprovalRunState(const ApprovalStrand& strand, std::string id, std::chrono::milliseconds timeout,
                   approval_wire::ServerLaunch server)
      : strand(strand), id(std::move(id)), timeout(timeout), server(std::move(server)), wake(strand, 1) {}

  const ApprovalStrand strand;  // where the broker serves the calls
  const std::string id;
  const std::chrono::milliseconds timeout;
  const approval_wire::ServerLaunch server;
  // A reader of updates waits here; thread-safe, so any thread may wake it.
  // (void(error_code) alone trips an ambiguity in this Asio's channel traits; the bool is unused.)
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;

  // A new call, as an open request (its time limit running; on the strand), or the settlement
  // to deny it with at once when the run is closed.
  std::variant<std::shared_ptr<PendingApproval>, ApprovalSettlement> ask(approval_wire::ToolCall call);
  // Settles an open request once; false when it was settled before.
  bool settle(const std::shared_ptr<PendingApproval>& pending, ApprovalSettlement settlement);
  bool decide(const std::string& request_id, ApprovalDecision decision);
  // Settles every open request as `why` and refuses later calls the same way.
  void close(ApprovalOutcome why);
  std::optional<ApprovalSettlement> settlement(const PendingApproval& pending);

  std::mutex mu;
  std::map<std::string, std::shared_ptr<PendingApproval>> open;
  std::set<std::string> answered;  // ids of the settled requests, to tell a second decision
  std::deque<ApprovalUpdate> updates;
  std::optional<ApprovalOutcome> closed;
};

struct ApprovalHub {
  ApprovalHub(Executor executor, ApprovalBrokerOptions options);

  const ApprovalStrand strand;
  const ApprovalBrokerOptions options;
  asio::local::stream_protocol::acceptor acceptor;  // on the strand only

  std::shared_ptr<ApprovalRunState> find_run(const std::string& id);
  void forget_run(const std::string& id);
  bool is_stopped();

  std::mutex mu;
  std::filesystem::path socket_path;  // once started
  bool started = false;
  bool stopped = false;
  std::map<std::string, std::shared_ptr<ApprovalRunState>> runs;
};

// The text the model is told for a settlement no person wrote.
std::string approval_message(ApprovalOutcome outcome);

// 16 random bytes as hex: ids of runs and requests.
std::string random_approval_id();

}  // namespace farwick
