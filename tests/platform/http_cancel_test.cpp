// Ending requests early over real loopback HTTP: cancellation through the awaiting coroutine,
// the client's destruction, and the kinds of send failures.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/http_client.hpp"
#include "support/sandbox.hpp"
#include "support/run_until.hpp"
#include "support/scripted_http_server.hpp"

namespace farwick {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;

// Accepts connections and reads whatever comes until the client closes; never answers.
class SilentServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The acceptor listens and the
  // first accept is queued before the thread starts, so a client can connect as soon as the
  // constructor returns, and run() has work and does not return at once.
  SilentServer() {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return although an accept and reads are still pending. The join must come
  // before the members go, since the handlers use them and destroying a joinable std::thread ends
  // the program.
  ~SilentServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int requests() const { return requests_; }  // connections that sent a whole head
  int closed() const { return closed_; }      // connections the client closed

 private:
  // Queues itself again after every accepted connection, so several clients can be served; a
  // failed accept ends the chain.
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      read(std::make_shared<Conn>(std::move(s)));
      accept();
    });
  }
  struct Conn {
    explicit Conn(asio::ip::tcp::socket s) : sock(std::move(s)) {}
    asio::ip::tcp::socket sock;
    std::string seen;
    char buf[4096];
  };
  // Keeps one read pending per connection. The handler's copy of the pointer keeps the Conn alive;
  // on an error no new read is queued, so the last copy goes and the socket closes with it.
  void read(std::shared_ptr<Conn> c) {
    c->sock.async_read_some(asio::buffer(c->buf), [this, c](std::error_code ec, std::size_t n) {
      if (ec) {
        ++closed_;
        return;
      }
      // The blank line that ends a head may be split over two reads, so the whole text is searched
      // before and after the append. With "...\r\n" first and "\r\n" next, the second read counts
      // the request, and later bytes find had_head true.
      const bool had_head = c->seen.find("\r\n\r\n") != std::string::npos;
      c->seen.append(c->buf, n);
      if (!had_head && c->seen.find("\r\n\r\n") != std::string::npos) ++requests_;
      read(c);
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  // Both counters are written on the server's thread and read on the test's, hence atomic.
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
};

using testing::run_until;

// Starts one GET whose result lands in `out`; `signal` cancels it. The coroutine lets every
// kind of cancellation through, as a caller that wants partial or total cancellation would.
void start_get(asio::io_context& io, HttpClient& client, std::string url, asio::cancellation_signal& signal,
               std::optional<Result<HttpResponse>>& out) {
  // The coroutine holds client and out by reference, so both must outlive it; the url is moved
  // into the closure.
  asio::co_spawn(
      io,
      [&client, &out, url = std::move(url)]() -> Task<> {
        // A spawned coroutine lets just terminal cancellation through by default, so partial and
        // total would otherwise be ignored here.
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
        // out is filled once get() has returned, so has_value() also tells the tests that the
        // request is over.
        out.emplace(co_await client.get(url));
      },
      asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "the request coroutine threw";
      }));
}

// Limits far beyond the test's bounds, so that a timeout can never pass for a cancellation.
const HttpLimits kPatient{std::chrono::minutes(5), std::chrono::minutes(5)};

TEST(HttpCancel, CancellingEndsTheTransferAndTheClientStaysUsable) {
  ScriptedHttpServer answering([](auto&) { return ScriptedReply{200, R"({"ok":true})"}; });
  for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial, asio::cancellation_type::total}) {
    SCOPED_TRACE(static_cast<int>(type));
    SilentServer silent;
    asio::io_context io;
    HttpClient client(io.get_executor(), kPatient);
    asio::cancellation_signal signal;
    std::optional<Result<HttpResponse>> got;
    start_get(io, client, silent.url() + "/hang?auth=secret-token", signal, got);
    // Waiting for the whole head puts the cancellation in the middle of a transfer that awaits its
    // answer, not in the connect.
    ASSERT_TRUE(run_until(io, [&] { return silent.requests() == 1; }));
    EXPECT_FALSE(got.has_value());

    signal.emit(type);
    ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->kind(), ErrorKind::Cancelled);
    // The text names the URL without its query, so the token does not reach logs.
    EXPECT_EQ(got->error(), "error sending request for url (" + silent.url() + "/hang)");
    EXPECT_TRUE(run_until(io, [&] { return silent.closed() == 1; })) << "the connection stayed open";

    // The same client serves the next request.
    asio::cancellation_signal unused;
    std::optional<Result<HttpResponse>> next;
    start_get(io, client, answering.url() + "/next", unused, next);
    ASSERT_TRUE(run_until(io, [&] { return next.has_value(); }));
    ASSERT_TRUE(next->ok()) << next->error();
    EXPECT_EQ(next->value().status, 200);
    EXPECT_EQ(next->value().body, R"({"ok":true})");
  }
}

TEST(HttpCancel, CancellingAfterCompletionIsHarmless) {
  ScriptedHttpServer answering([](auto&) { return ScriptedReply{200, "1"}; });
  asio::io_context io;
  HttpClient client(io.get_executor(), kPatient);
  asio::cancellation_signal signal;
  std::optional<Result<HttpResponse>> got;
  start_get(io, client, answering.url() + "/a", signal, got);
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  ASSERT_TRUE(got->ok());

  // The first result is already stored. The same signal then serves the second request, which must
  // complete normally: the earlier emit may not linger in it.
  signal.emit(asio::cancellation_type::terminal);
  std::optional<Result<HttpResponse>> next;
  start_get(io, client, answering.url() + "/b", signal, next);
  ASSERT_TRUE(run_until(io, [&] { return next.has_value(); }));
  ASSERT_TRUE(next->ok()) << next->error();
  EXPECT_EQ(next->value().body, "1");
  EXPECT_EQ(answering.requests().size(), 2u);
}

TEST(HttpCancel, DestroyingTheClientEndsItsRequests) {
  SilentServer silent;
  asio::io_context io;
  // Held by pointer so that the client can go while io and the suspended coroutine, which refers
  // to it, live on.
  auto client = std::make_unique<HttpClient>(io.get_executor(), kPatient);
  asio::cancellation_signal signal;
  std::optional<Result<HttpResponse>> got;
  start_get(io, *client, silent.url() + "/hang", signal, got);
  ASSERT_TRUE(run_until(io, [&] { return silent.requests() == 1; }));

  client.reset();
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->kind(), ErrorKind::Cancelled);
  EXPECT_EQ(got->error(), "error sending request for url (" + silent.url() + "/hang)");
  EXPECT_TRUE(run_until(io, [&] { return silent.closed() == 1; })) << "the connection stayed open";
  signal.emit(asio::cancellation_type::terminal);  // after the client is gone: nothing to do
  // A context that ran out of work stays stopped, and poll() would then run nothing; restart()
  // clears that, so anything the late emit queued would run here.
  io.restart();
  io.poll();
}

TEST(HttpCancel, FailuresWithoutAStatusAreTransport) {
  ScriptedHttpServer closing([](auto&) {
    ScriptedReply r;
    r.close_at_once = true;
    return r;
  });
  // One address where nothing listens, and one server that accepts and closes without answering:
  // both must give the same kind and text.
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/refused",
      closing.url() + "/closed",
  };
  for (const auto& url : urls) {
    asio::io_context io;
    HttpClient client(io.get_executor(), kPatient);
    asio::cancellation_signal signal;
    std::optional<Result<HttpResponse>> got;
    start_get(io, client, url, signal, got);
    ASSERT_TRUE(run_until(io, [&] { return got.has_value(); })) << url;
    ASSERT_FALSE(got->ok()) << url;
    EXPECT_EQ(got->kind(), ErrorKind::Transport) << url;
    EXPECT_EQ(got->error(), "error sending request for url (" + url + ")");
  }
}

}  // namespace
}  // namespace farwick
