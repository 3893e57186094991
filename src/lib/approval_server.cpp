#include "lib/approval_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <iostream>
#include <map>
#include <memory>

#include "daemon/approvals/wire.hpp"
#include "lib/approval_mcp.hpp"
#include "platform/async.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;
using Socket = asio::local::stream_protocol::socket;

// A line from the CLI holds one call with the tool's whole input, wrapped in JSON-RPC.
constexpr std::size_t kLongestLine = approval_wire::kLongestCall + (std::size_t{1} << 20);

const char* const kRelayGone = "The Farwick relay that started this run is not running; nothing was approved.";
const char* const kNoAnswer = "The Farwick relay ended the request without an answer; nothing was approved.";

struct Options {
  std::string socket;
  std::string run;
};

bool parse_options(const std::vector<std::string>& argv, Options& out) {
  for (std::size_t i = 2; i + 1 < argv.size(); i += 2) {
    if (argv[i] == approval_wire::kSocketOption) {
      out.socket = argv[i + 1];
    } else if (argv[i] == approval_wire::kRunOption) {
      out.run = argv[i + 1];
    } else {
      return false;
    }
  }
  return argv.size() % 2 == 0 && !out.socket.empty() && !out.run.empty();
}

// One server: the CLI's lines in, answers out in whole lines, calls passed to the relay.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, Options options, int in_fd, int out_fd)
      : io_(io), options_(std::move(options)), in_(io, in_fd), out_(io, out_fd) {}

  static Task<> read_lines(std::shared_ptr<Server> self) {
    std::string buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(self->in_, asio::dynamic_buffer(buffer, kLongestLine), '\n',
                                                     as_tuple_awaitable);
      if (ec) {
        // The CLI has closed our input: it is done with us. A line too long to hold is a fault
        // of the other side that no answer could name.
        if (ec == asio::error::not_found) std::cerr << "farwick approval-server: a message was too long\n";
        self->io_.stop();
        co_return;
      }
      const std::string line = buffer.substr(0, n);
      buffer.erase(0, n);
      self->handle(approval_mcp::handle_line(line, self->options_.run));
    }
  }

 private:
  void handle(approval_mcp::Step step) {
    if (auto* reply = std::get_if<approval_mcp::Reply>(&step)) {
      send(reply->message);
    } else if (auto* ask = std::get_if<approval_mcp::Ask>(&step)) {
      const std::string key = approval_mcp::id_key(ask->id);
      auto signal = std::make_shared<asio::cancellation_signal>();
      calls_[key] = signal;
      asio::co_spawn(io_, ask_relay(shared_from_this(), key, std::move(*ask)),
                     asio::bind_cancellation_slot(signal->slot(), asio::detached));
    } else if (auto* drop = std::get_if<approval_mcp::Drop>(&step)) {
      auto it = calls_.find(approval_mcp::id_key(drop->id));
      if (it != calls_.end()) {
        auto signal = it->second;
        calls_.erase(it);
        signal->emit(asio::cancellation_type::terminal);  // closes the connection: the call is withdrawn
      }
    }
  }

  // Asks the broker; answers the CLI unless it dropped the request meanwhile.
  static Task<> ask_relay(std::shared_ptr<Server> self, std::string key, approval_mcp::Ask ask) {
    const approval_wire::Answer answer = co_await self->relay_answer(ask.call);
    if (self->calls_.erase(key) == 0) co_return;  // dropped
    self->send(approval_mcp::tool_result(ask.id, answer, ask.call.input));
  }

  Task<approval_wire::Answer> relay_answer(const approval_wire::ToolCall& call) {
    Socket socket(io_);
    auto [connect_ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(options_.socket),
                                                      as_tuple_awaitable);
    if (connect_ec) co_return approval_wire::Answer{false, kRelayGone};
    const std::string line = approval_wire::call_line(call);
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(line), as_tuple_awaitable);
    (void)written;
    if (write_ec) co_return approval_wire::Answer{false, kNoAnswer};
    std::string buffer;
    auto [read_ec, n] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer, approval_wire::kLongestAnswer), '\n', as_tuple_awaitable);
    if (read_ec) co_return approval_wire::Answer{false, kNoAnswer};
    auto answer = approval_wire::parse_answer_line(std::string_view(buffer).substr(0, n));
    if (!answer) co_return approval_wire::Answer{false, kNoAnswer};
    co_return answer.value();
  }

  // Whole lines, in order, one write at a time.
  void send(const json& message) {
    queue_.push_back(approval_mcp::message_line(message));
    if (queue_.size() == 1) asio::co_spawn(io_, write_queue(shared_from_this()), asio::detached);
  }

  static Task<> write_queue(std::shared_ptr<Server> self) {
    while (!self->queue_.empty()) {
      auto [ec, n] = co_await asio::async_write(self->out_, asio::buffer(self->queue_.front()), as_tuple_awaitable);
      (void)n;
      if (ec) {
        self->io_.stop();  // the CLI is gone
        co_return;
      }
      self->queue_.pop_front();
    }
  }

  asio::io_context& io_;
  const Options options_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  std::deque<std::string> queue_;  // the front one is being written
  std::map<std::string, std::shared_ptr<asio::cancellation_signal>> calls_;  // by request id
};

}  // namespace

int run_approval_server(const std::vector<std::string>& argv) {
  Options options;
  if (!parse_options(argv, options)) {
    std::cerr << "Usage: farwick " << approval_wire::kSubcommand << ' ' << approval_wire::kSocketOption << " PATH "
              << approval_wire::kRunOption << " ID\n"
                 "(started by the claude CLI for a prompt that asks before it uses a tool)\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Standard output carries protocol messages only: the server keeps its own copy of it, and
  // whatever else would write there (a library's message) goes to standard error instead.
  const int protocol_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int protocol_in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_out < 0 || protocol_in < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::cerr << "farwick approval-server: cannot take over standard input and output\n";
    return 1;
  }
  try {
    asio::io_context io(1);
    auto server = std::make_shared<Server>(io, std::move(options), protocol_in, protocol_out);
    asio::co_spawn(io, Server::read_lines(server), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    // stdin or stdout cannot be waited on (a regular file, say): not how the CLI starts us.
    std::cerr << "farwick approval-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace farwick
