// The approval socket: who may connect, one call read per connection, the answer written back.
#include "daemon/approvals/broker.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <vector>

#include "daemon/approvals/hub.hpp"
#include "daemon/approvals/peer_user.hpp"
#include "platform/log.hpp"
#include "state/paths.hpp"
#include "state/runtime_folder.hpp"

namespace farwick {
namespace {

using asio::experimental::awaitable_operators::operator||;
using Socket = asio::local::stream_protocol::socket;

// A server writes its call at once after connecting; one that does not is not waited for long.
constexpr std::chrono::seconds kCallReadLimit{10};

Task<std::optional<std::string>> read_call(Socket& socket) {
  std::string buffer;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, approval_wire::kLongestCall),
                                                 '\n', as_tuple_awaitable);
  if (ec == asio::error::not_found) co_return std::string();  // longer than a call may be
  if (ec) co_return std::nullopt;
  buffer.resize(n);
  co_return buffer;
}

// Completes when the server closes its end (or writes, which it never should): the CLI no longer
// waits for this answer.
Task<> hang_up(Socket& socket) {
  char byte = 0;
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), as_tuple_awaitable);
  (void)ec;
  (void)n;
}

// Until the request is settled, by anyone or by its time limit here.
Task<> settled(std::shared_ptr<ApprovalRunState> run, std::shared_ptr<PendingApproval> pending) {
  // Checked and waited for on the strand with no pause between: a settlement's cancel of the
  // timer, posted to the strand, comes after the wait began.
  if (run->settlement(*pending)) co_return;
  auto [ec] = co_await pending->timer.async_wait(as_tuple_awaitable);
  if (!ec) run->settle(pending, ApprovalSettlement{ApprovalOutcome::TimedOut, approval_message(ApprovalOutcome::TimedOut)});
}

approval_wire::Answer deny(std::string message) { return approval_wire::Answer{false, std::move(message)}; }

// The answer to the one call of a connection; nothing when there is no one to answer.
Task<std::optional<approval_wire::Answer>> answer_call(std::shared_ptr<ApprovalHub> hub, Socket& socket) {
  auto read = co_await (read_call(socket) || sleep_for(kCallReadLimit));
  if (read.index() != 0 || !std::get<0>(read)) co_return std::nullopt;  // nothing asked
  const std::string& line = *std::get<0>(read);
  if (line.empty()) co_return deny("The tool's input is too large to be shown for approval.");
  auto call = approval_wire::parse_call_line(line);
  if (!call) co_return deny("The approval request could not be read (" + call.error() + ").");
  auto run = hub->find_run(call->run);
  if (!run) {
    co_return deny(hub->is_stopped() ? std::string(kApprovalStopped)
                                     : "The relay on this computer runs no such prompt; nothing was approved.");
  }
  auto asked = run->ask(std::move(call.value()));
  if (auto* refused = std::get_if<ApprovalSettlement>(&asked)) co_return deny(refused->message);
  auto pending = std::get<std::shared_ptr<PendingApproval>>(std::move(asked));
  auto ended = co_await (settled(run, pending) || hang_up(socket));
  if (ended.index() == 1) run->settle(pending, ApprovalSettlement{ApprovalOutcome::Withdrawn, {}});
  const auto settlement = run->settlement(*pending);
  if (!settlement || settlement->outcome == ApprovalOutcome::Withdrawn) co_return std::nullopt;
  co_return approval_wire::Answer{settlement->outcome == ApprovalOutcome::Allowed, settlement->message,
                                  settlement->answers, settlement->updated_permissions};
}

Task<> serve(std::shared_ptr<ApprovalHub> hub, Socket socket) {
  const auto peer = peer_user(socket.native_handle());
  if (!peer || *peer != ::geteuid()) {
    log_line("[approvals] Refused a connection from " +
             (peer ? "user id " + std::to_string(*peer) : std::string("an unknown user")) +
             ": the approval socket serves only this user");
    co_return;  // closing it is the refusal
  }
  const std::optional<approval_wire::Answer> reply = co_await answer_call(hub, socket);
  if (!reply) co_return;
  const std::string line = approval_wire::answer_line(*reply);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), as_tuple_awaitable);
  (void)ec;  // a server that has gone needs no answer
  (void)n;
}

// A connection's coroutine ends on its own; an exception there is a fault of ours, logged, and
// the connection closes, which the server takes as a denial.
void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log_line(std::string("[approvals] A connection ended on an error: ") + ex.what());
  } catch (...) {
    log_line("[approvals] A connection ended on an error");
  }
}

Task<> accept_calls(std::shared_ptr<ApprovalHub> hub) {
  for (;;) {
    auto [ec, socket] = co_await hub->acceptor.async_accept(as_tuple_awaitable);
    if (!hub->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: a pause, rather than a loop that spins.
      log_line("[approvals] Could not accept a connection: " + ec.message());
      co_await sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    asio::co_spawn(hub->strand, serve(hub, std::move(socket)), log_failure);
  }
}

// Settles what is open and closes every run at once; returns the step that must run on the
// strand: no more connections, and the socket removed.
std::function<void()> stop_hub(std::shared_ptr<ApprovalHub> hub) {
  std::vector<std::shared_ptr<ApprovalRunState>> runs;
  {
    std::lock_guard lk(hub->mu);
    if (hub->stopped) return [] {};
    hub->stopped = true;
    for (auto& [_, run] : hub->runs) runs.push_back(run);
    hub->runs.clear();
  }
  for (auto& run : runs) run->close(ApprovalOutcome::Stopped);
  return [hub] {
    if (!hub->acceptor.is_open()) return;
    asio::error_code ignored;
    hub->acceptor.close(ignored);
    ::unlink(hub->socket_path.c_str());
  };
}

// approvals-<pid>.sock of a relay that ended without removing it (it crashed, or was killed):
// nothing listens there any more.
void remove_stale_sockets(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("approvals-") || !name.ends_with(".sock")) continue;
    const std::string digits = name.substr(10, name.size() - 15);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (::unlink(entry.path().c_str()) == 0) log_line("[approvals] Removed the socket of an ended relay: " + name);
  }
}

Task<> run_step(std::function<void()> step) {
  step();
  co_return;
}

}  // namespace

ApprovalHub::ApprovalHub(Executor executor, ApprovalBrokerOptions opts)
    : strand(asio::make_strand(executor)), options(std::move(opts)), acceptor(strand) {}

std::shared_ptr<ApprovalRunState> ApprovalHub::find_run(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = runs.find(id);
  return it == runs.end() ? nullptr : it->second;
}

bool ApprovalHub::is_stopped() {
  std::lock_guard lk(mu);
  return stopped;
}

void ApprovalHub::forget_run(const std::string& id) {
  std::lock_guard lk(mu);
  runs.erase(id);
}

ApprovalBroker::ApprovalBroker(Executor executor, ApprovalBrokerOptions options)
    : hub_(std::make_shared<ApprovalHub>(std::move(executor), std::move(options))) {}

ApprovalBroker::~ApprovalBroker() { asio::post(hub_->strand, stop_hub(hub_)); }

Task<> ApprovalBroker::stop() {
  co_await asio::co_spawn(hub_->strand, run_step(stop_hub(hub_)), asio::use_awaitable);
}

Result<ApprovalRun> ApprovalBroker::open_run(std::chrono::milliseconds timeout) {
  std::lock_guard lk(hub_->mu);
  if (!hub_->started || hub_->stopped) {
    return Error{"The approval broker is not running, so no one could be asked.", ErrorKind::Failed};
  }
  const std::string id = random_approval_id();
  auto state = std::make_shared<ApprovalRunState>(
      hub_->strand, id, timeout, approval_wire::server_launch(hub_->options.server_program, hub_->socket_path, id));
  hub_->runs.emplace(id, state);
  return ApprovalRun(hub_, std::move(state));
}

Result<std::filesystem::path> approval_socket_path() {
  auto folder = runtime_folder();
  if (!folder) return folder.failure();
  return folder.value() / ("approvals-" + std::to_string(::getpid()) + ".sock");
}

Result<void> ApprovalBroker::start() {
  auto& hub = *hub_;
  {
    std::lock_guard lk(hub.mu);
    if (hub.stopped) return Error{"The approval broker was stopped.", ErrorKind::Failed};
    if (hub.started) return {};
  }
  std::filesystem::path path = hub.options.socket;
  auto fail = [&](const std::string& why) {
    return Error{"Could not make the approval socket " + path_text(path) + ": " + why, ErrorKind::Io};
  };
  if (path.empty()) {
    auto found = approval_socket_path();
    if (!found) return found.failure();
    path = found.value();
    remove_stale_sockets(path.parent_path());
  }
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return fail("the path is too long for a socket");
  // One left behind by an earlier process of this pid: ours to replace.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
  asio::error_code ec;
  hub.acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) hub.acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), ec);
  // Owner-only before anyone is listened to; the folder is owner-only too.
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = asio::error_code(errno, asio::system_category());
  if (!ec) hub.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    hub.acceptor.close(ignored);
    return fail(ec.message());
  }
  {
    std::lock_guard lk(hub.mu);
    hub.started = true;
    hub.socket_path = path;
  }
  asio::co_spawn(hub.strand, accept_calls(hub_), log_failure);
  return {};
}

}  // namespace farwick
