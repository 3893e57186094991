// Streaming requests and response headers over real loopback HTTP: servers that write their
// bytes by hand (for odd framing, silences and redirects) and the database stand-in's real event
// streams.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/http_client.hpp"
#include "platform/http_stream.hpp"
#include "support/local_services.hpp"
#include "support/run_until.hpp"
#include "support/scripted_http_server.hpp"

namespace farwick {
namespace {

using namespace std::chrono_literals;
using testing::ByteScript;
using testing::ByteScriptServer;
using testing::ByteStep;
using testing::chunk;
using testing::chunked_head;
using testing::kLastChunk;
using testing::ReceivedRequest;

using testing::run_until;

// One stream() run on the test's own runtime, with what its handlers saw. Handlers also check
// that they run on the runtime's thread and never after the stream completed.
struct StreamRun {
  // A list, though one head is expected, so that a test can check the count.
  std::vector<HttpResponse> heads;
  std::vector<std::string> pieces;
  std::optional<Result<StreamEnd>> result;
  // The handlers look these two up when they are called, so a test may replace them after building
  // the run. Returning false asks the client to stop the transfer.
  std::function<bool(const HttpResponse&)> accept_head = [](const HttpResponse&) { return true; };
  std::function<bool(std::string_view)> accept_bytes = [](std::string_view) { return true; };
  asio::cancellation_signal cancel;

  // Where one piece ends and the next begins depends on how the bytes arrived, so tests compare
  // the joined text instead of single pieces.
  std::string joined() const {
    std::string all;
    for (auto& p : pieces) all += p;
    return all;
  }

  // The handlers and the coroutine keep `this`, and the coroutine also refers to the client, so
  // the run must stay where it is until result is set. One run serves one stream, as heads, pieces
  // and result are not cleared here.
  void start(asio::io_context& io, HttpClient& client, HttpRequest request, StreamLimits limits = {}) {
    // Taken from the caller, so start() must be called on the same thread that later runs io.
    const auto runtime_thread = std::this_thread::get_id();
    StreamHandlers handlers;
    handlers.on_head = [this, runtime_thread](const HttpResponse& head) {
      EXPECT_EQ(std::this_thread::get_id(), runtime_thread);
      EXPECT_FALSE(result.has_value()) << "on_head after the stream completed";
      EXPECT_TRUE(heads.empty()) << "on_head twice";
      // Recorded before accept_head is asked, so a refused head still shows up in heads.
      heads.push_back(head);
      return accept_head(head);
    };
    handlers.on_bytes = [this, runtime_thread](std::string_view bytes) {
      EXPECT_EQ(std::this_thread::get_id(), runtime_thread);
      EXPECT_FALSE(result.has_value()) << "on_bytes after the stream completed";
      EXPECT_EQ(heads.size(), 1u) << "bytes before the head";
      // Copies the bytes into a string of its own, so nothing depends on the view once the handler
      // has returned.
      pieces.emplace_back(bytes);
      return accept_bytes(bytes);
    };
    asio::co_spawn(
        io,
        [this, &client, request = std::move(request), handlers = std::move(handlers), limits]() mutable -> Task<> {
          // Without this, the default state would pass terminal cancellation alone, and the
          // partial and total rounds would wait in vain.
          co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
          auto r = co_await client.stream(std::move(request), std::move(handlers), limits);
          // Set after stream() has returned. The handlers check that result is still empty, so a
          // call that came after completion would be caught.
          result.emplace(std::move(r));
        },
        asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr e) {
          if (e) ADD_FAILURE() << "the stream coroutine threw";
        }));
  }
};

// The fields are method, url, body and headers; nullopt sends no body, and a header is one whole
// "Name: value" line.
HttpRequest stream_request(std::string url) {
  return HttpRequest{"GET", std::move(url), std::nullopt, {"Accept: text/event-stream"}};
}

// Drives io itself until the answer is there, so a stream open on the same io moves on meanwhile.
// An empty return means that run_until gave up first, which is why callers check has_value()
// before ok().
std::optional<Result<HttpResponse>> send_now(asio::io_context& io, HttpClient& client, HttpRequest request) {
  std::optional<Result<HttpResponse>> out;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        auto r = co_await client.send(std::move(request));
        out.emplace(std::move(r));
      },
      asio::detached);
  run_until(io, [&] { return out.has_value(); });
  return out;
}

const HttpLimits kPatient{std::chrono::minutes(5), std::chrono::minutes(5)};

// A stream that writes `pieces` as chunks with a pause after each, then ends its body.
ByteScript chunked_stream(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = 0ms) {
  ByteScript script;
  // The head is a step of its own and pauses too: four pieces at 30 ms make five pauses, about 150
  // ms in all.
  script.steps.push_back({chunked_head(), pause});
  for (auto& p : pieces) script.steps.push_back({chunk(p), pause});
  // The closing chunk completes the framing. Without it the same bytes would count as a body cut
  // short, and the stream would end in Transport instead of Ended.
  script.steps.push_back({kLastChunk});
  return script;
}

TEST(HttpStream, DeliversTheBodyInOrderAsItArrives) {
  // The pieces differ widely in size, and the first two form one event split in the middle, so
  // neither event borders nor chunk borders may matter to the client.
  const std::vector<std::string> sent = {"event: put\n", "data: {\"a\":1}\n\n", std::string(200000, 'x'), "tail"};
  ByteScriptServer server([&](const ReceivedRequest&) { return chunked_stream(sent, 30ms); });
  asio::io_context io;
  HttpClient client(io.get_executor(), kPatient);
  StreamRun run;
  auto request = stream_request(server.url() + "/sessions/u1.json?auth=secret");
  request.headers.push_back("X-Firebase-ETag: true");
  run.start(io, client, std::move(request));
  ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));

  ASSERT_TRUE(run.result->ok()) << run.result->error();
  EXPECT_EQ(run.result->value(), StreamEnd::Ended);
  ASSERT_EQ(run.heads.size(), 1u);
  EXPECT_EQ(run.heads[0].status, 200);
  EXPECT_EQ(run.heads[0].header("content-type"), "text/event-stream");
  // The head carries status and headers alone; the body goes through on_bytes.
  EXPECT_TRUE(run.heads[0].body.empty());
  EXPECT_EQ(run.joined(), sent[0] + sent[1] + sent[2] + sent[3]);
  // A lower bound, not an exact count: neighbouring chunks may arrive together and the long one
  // may be split. A client that gathered the whole body first would hand over fewer.
  EXPECT_GE(run.pieces.size(), 3u) << "pieces are handed over as they arrive, not at the end";

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The query must reach the server in full; it is error texts that leave it out.
  EXPECT_EQ(seen[0].target, "/sessions/u1.json?auth=secret");
  EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header("x-firebase-etag"), "true");
}

TEST(HttpStream, HandlersEndTheTransfer) {
  struct Case {
    const char* name;
    std::string head;
    bool stop_at_bytes;
    std::size_t pieces;
  };
  // Each row fails one condition: a 401 with the right content type, a 200 with the wrong one, and
  // a good head whose first bytes are refused.
  const Case cases[] = {
      {"status not 200", "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, 0},
      {"not an event stream", chunked_head("application/json"), false, 0},
      {"bytes refused", chunked_head(), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteScriptServer server([&](const ReceivedRequest&) {
      ByteScript script;
      // Head and first chunk go out in one step, so body bytes may already be at hand when on_head
      // refuses. The expected count of 0 pieces demands that they are dropped.
      script.steps.push_back({c.head + chunk("first"), 100ms});
      script.steps.push_back({chunk("second")});
      // The server keeps the connection open, so a close seen below is the client's doing.
      script.hold_open = true;
      return script;
    });
    asio::io_context io;
    HttpClient client(io.get_executor(), kPatient);
    StreamRun run;
    run.accept_head = [](const HttpResponse& head) {
      return head.status == 200 && head.header("content-type") == "text/event-stream";
    };
    // The refused piece still counts, because StreamRun stores it before asking here; hence 1 in
    // the last row.
    run.accept_bytes = [&](std::string_view) { return !c.stop_at_bytes; };
    run.start(io, client, stream_request(server.url() + "/s"));
    ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));
    ASSERT_TRUE(run.result->ok()) << run.result->error();
    // Stopping on a handler's request is a success with its own end value, not an error.
    EXPECT_EQ(run.result->value(), StreamEnd::StoppedByHandler);
    EXPECT_EQ(run.pieces.size(), c.pieces);
    EXPECT_TRUE(run_until(io, [&] { return server.closed_by_client() == 1; })) << "the connection stayed open";
    // The server's later bytes never reach a handler (StreamRun checks that).
    io.restart();
    // 200 ms outlasts the 100 ms pause before "second", so a late delivery would happen within
    // this wait. The restart before it is needed because a stopped context would return at once.
    io.run_for(200ms);
  }
}

TEST(HttpStream, HowABodyThatBreaksOffEnds) {
  // A body whose framing is left unfinished (a chunk or a length still owed) broke off: Transport.
  // Without framing, closing the connection is how the server ends the body: Ended.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> error_has;  // nullopt: Ended
  };
  // The second row promises 100 bytes and sends 11, so 89 are still owed when the connection
  // closes. The last row states neither a length nor chunks, so the close itself marks the end.
  const Case cases[] = {
      {"chunks without the last", chunked_head() + chunk("event: put\n"), "cut mid-body"},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nevent: put\n", "cut mid-body"},
      {"no framing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nevent: put\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One step and no hold_open: the server sends the bytes, waits 50 ms and closes.
    ByteScriptServer server([&](const ReceivedRequest&) { return ByteScript{{{c.bytes, 50ms}}}; });
    asio::io_context io;
    HttpClient client(io.get_executor(), kPatient);
    StreamRun run;
    run.start(io, client, stream_request(server.url() + "/s?auth=secret"));
    ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));
    // Bytes that came before the break are handed over in all three cases, even when the stream
    // then fails.
    EXPECT_EQ(run.joined(), "event: put\n");
    if (!c.error_has) {
      ASSERT_TRUE(run.result->ok()) << run.result->error();
      EXPECT_EQ(run.result->value(), StreamEnd::Ended);
      continue;
    }
    ASSERT_FALSE(run.result->ok());
    EXPECT_EQ(run.result->kind(), ErrorKind::Transport);
    // rfind with position 0 yields 0 only if the error starts with this text. What follows it is
    // left open, and the URL must appear without its query.
    EXPECT_EQ(run.result->error().rfind("stream from url (" + server.url() + "/s) " + *c.error_has, 0), 0u)
        << run.result->error();
  }
}

TEST(HttpStream, FailsWithoutAnAnswer) {
  // An empty script without hold_open closes the connection before a single byte of an answer.
  ByteScriptServer closing([](const ReceivedRequest&) { return ByteScript{}; });
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/refused",
      closing.url() + "/closed",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    asio::io_context io;
    HttpClient client(io.get_executor(), kPatient);
    StreamRun run;
    run.start(io, client, stream_request(url + "?auth=secret"));
    ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));
    ASSERT_FALSE(run.result->ok());
    EXPECT_EQ(run.result->kind(), ErrorKind::Transport);
    // The query was added for the request alone, so comparing with the bare url also proves that
    // the secret is left out.
    EXPECT_EQ(run.result->error(), "error sending request for url (" + url + ")");
    EXPECT_TRUE(run.heads.empty());
  }
}

TEST(HttpStream, SilenceEndsIt) {
  struct Case {
    const char* name;
    ByteScript script;
  };
  // The trailing true is hold_open: the server goes quiet but does not close, so the silence limit
  // has to end the stream. The second row shows that the limit also covers the wait for the head.
  const Case cases[] = {
      {"silent after the head", ByteScript{{{chunked_head() + chunk("event: keep-alive\ndata: null\n\n")}}, true}},
      {"silent before the head", ByteScript{{}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteScriptServer server([&](const ReceivedRequest&) { return c.script; });
    asio::io_context io;
    HttpClient client(io.get_executor(), kPatient);
    StreamRun run;
    StreamLimits limits;
    // The client's own limits are five minutes, so this is the one that can run out during the
    // test; its value returns in the error text.
    limits.idle = 300ms;
    run.start(io, client, stream_request(server.url() + "/s?auth=secret"), limits);
    ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));
    ASSERT_FALSE(run.result->ok());
    EXPECT_EQ(run.result->kind(), ErrorKind::Transport);
    EXPECT_EQ(run.result->error(), "stream from url (" + server.url() + "/s) silent for 300 ms");
    EXPECT_TRUE(run_until(io, [&] { return server.closed_by_client() == 1; })) << "the connection stayed open";
  }
}

TEST(HttpStream, AnyBytesKeepItAlive) {
  // Keep-alives every 100 ms for 3 s hold a stream with a 1 s idle limit open to its end.
  std::vector<std::string> keepalives(30, "event: keep-alive\ndata: null\n\n");
  // The head and 30 keep-alives make 31 pauses, about 3.1 s. A limit counted from the start would
  // fire near the tenth; counted from the last bytes, it sees gaps of about 100 ms against 1 s.
  ByteScriptServer server([&](const ReceivedRequest&) { return chunked_stream(keepalives, 100ms); });
  asio::io_context io;
  HttpClient client(io.get_executor(), kPatient);
  StreamRun run;
  StreamLimits limits;
  limits.idle = 1s;
  run.start(io, client, stream_request(server.url() + "/s"), limits);
  ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));
  ASSERT_TRUE(run.result->ok()) << run.result->error();
  EXPECT_EQ(run.result->value(), StreamEnd::Ended);
  // A keep-alive is 30 bytes long, so 30 of them make 900: none was lost or swallowed by the
  // client.
  EXPECT_EQ(run.joined().size(), keepalives.size() * keepalives[0].size());
}

TEST(HttpStream, CancellingDropsItAtOnceAndTheClientStaysUsable) {
  // Shared by the three rounds, while the silent side, the io and the client are new in each.
  testing::ScriptedHttpServer answering([](auto&) { return testing::ScriptedReply{200, R"({"ok":true})"}; });
  for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial, asio::cancellation_type::total}) {
    SCOPED_TRACE(static_cast<int>(type));
    ByteScriptServer server([](const ReceivedRequest&) { return ByteScript{{{chunked_head() + chunk("open")}}, true}; });
    asio::io_context io;
    HttpClient client(io.get_executor(), kPatient);
    StreamRun run;
    run.start(io, client, stream_request(server.url() + "/s?auth=secret"));
    // Once a piece has arrived the head has been accepted, so the cancellation meets a stream in
    // mid-body.
    ASSERT_TRUE(run_until(io, [&] { return !run.pieces.empty(); }));

    run.cancel.emit(type);
    ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));
    ASSERT_FALSE(run.result->ok());
    EXPECT_EQ(run.result->kind(), ErrorKind::Cancelled);
    EXPECT_EQ(run.result->error().find("secret"), std::string::npos) << run.result->error();
    EXPECT_TRUE(run_until(io, [&] { return server.closed_by_client() == 1; })) << "the connection stayed open";

    // The client that just dropped a stream must still carry an ordinary request on the same io.
    auto next = send_now(io, client, {"GET", answering.url() + "/next", {}, {}});
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->ok()) << next->error();
    EXPECT_EQ(next->value().body, R"({"ok":true})");
  }
}

TEST(HttpStream, DestroyingTheClientEndsIt) {
  ByteScriptServer server([](const ReceivedRequest&) { return ByteScript{{{chunked_head() + chunk("open")}}, true}; });
  asio::io_context io;
  auto client = std::make_unique<HttpClient>(io.get_executor(), kPatient);
  StreamRun run;
  // The coroutine refers to the client and is suspended inside stream() when the client goes. It
  // must still be resumed with a result, or the wait after the reset would fail.
  run.start(io, *client, stream_request(server.url() + "/s"));
  ASSERT_TRUE(run_until(io, [&] { return !run.pieces.empty(); }));
  client.reset();
  ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));
  ASSERT_FALSE(run.result->ok());
  EXPECT_EQ(run.result->kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(run_until(io, [&] { return server.closed_by_client() == 1; })) << "the connection stayed open";
}

// X-Hop marks the redirect's own head, so a test can see whether it leaked into the final one. The
// zero length completes the answer, so the client need not wait for a close.
std::string redirect_to(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nX-Hop: yes\r\nContent-Length: 0\r\n\r\n";
}

TEST(HttpStream, FollowsRedirectsOnThisMachine) {
  // Outlives the loop and so gathers requests from several rounds; the checks below therefore look
  // at the last one.
  ByteScriptServer target([](const ReceivedRequest&) { return chunked_stream({"from the target"}); });
  struct Case {
    int status;
    std::string location;  // "" for a relative one to the same server
  };
  // The rows cover four redirect statuses and three forms of location: an absolute one by number,
  // one by the name localhost, and a path alone.
  const Case cases[] = {{307, target.url() + "/next?auth=secret"},
                        {301, "http://localhost:" + std::to_string(target.port()) + "/next?auth=secret"},
                        {302, target.url() + "/next?auth=secret"},
                        {308, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ByteScriptServer first([&](const ReceivedRequest& r) {
      // Matters for the relative row, where this server gets both requests: /start is answered
      // with the redirect, /next with the stream. In the other rows the second request goes to
      // target.
      if (r.target.starts_with("/next")) return chunked_stream({"from the target"});
      return ByteScript{{{redirect_to(c.status, c.location.empty() ? "/next?auth=secret" : c.location)}}, true};
    });
    asio::io_context io;
    HttpClient client(io.get_executor(), kPatient);
    StreamRun run;
    run.start(io, client, stream_request(first.url() + "/start?auth=secret"));
    ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));
    ASSERT_TRUE(run.result->ok()) << run.result->error();
    EXPECT_EQ(run.result->value(), StreamEnd::Ended);
    EXPECT_EQ(run.joined(), "from the target");
    // One head although two responses came: the redirect is followed without on_head being called
    // for it.
    ASSERT_EQ(run.heads.size(), 1u);
    EXPECT_EQ(run.heads[0].status, 200);
    EXPECT_FALSE(run.heads[0].header("x-hop")) << "headers of the redirect itself stayed";
    const auto& served = c.location.empty() ? first.requests() : target.requests();
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(served.back().target, "/next?auth=secret");
    // The caller's headers must be sent again on the request after the redirect.
    EXPECT_EQ(served.back().header("accept"), "text/event-stream");
  }
}

TEST(HttpStream, RefusesRedirectsElsewhereAndLoops) {
  struct Case {
    const char* name;
    std::string location;  // "self" redirects back to the same server
    int max_redirects;
    std::string error_has;
    std::size_t requests;
  };
  // A loop is answered max_redirects + 1 times. With 2, the first request and two followed
  // redirects make 3, and the third redirect is refused; with 0, the very first one is. The two
  // foreign locations are refused after one request. For the ftp address the error does not name
  // the target.
  const Case cases[] = {
      {"plain http elsewhere", "http://192.0.2.1/x?auth=secret", 5, "redirected to http://192.0.2.1/x, which is neither", 1},
      {"not http", "ftp://127.0.0.1/x?auth=secret", 5, "redirected, which is neither", 1},
      {"a loop", "self", 2, "redirected too many times (more than 2)", 3},
      {"none allowed", "self", 0, "redirected too many times (more than 0)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before it is filled because the handler needs the server's own url(). The handler
    // runs when a request arrives, and the first is sent after the assignment.
    std::unique_ptr<ByteScriptServer> server;
    server = std::make_unique<ByteScriptServer>([&](const ReceivedRequest&) {
      const std::string to = c.location == "self" ? server->url() + "/s?auth=secret" : c.location;
      return ByteScript{{{redirect_to(307, to)}}, true};
    });
    asio::io_context io;
    HttpClient client(io.get_executor(), kPatient);
    StreamRun run;
    StreamLimits limits;
    limits.max_redirects = c.max_redirects;
    run.start(io, client, stream_request(server->url() + "/s?auth=secret"), limits);
    ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));
    ASSERT_FALSE(run.result->ok());
    EXPECT_EQ(run.result->kind(), ErrorKind::Transport);
    EXPECT_NE(run.result->error().find(c.error_has), std::string::npos) << run.result->error();
    // Both the requested URL and the location carry the secret, so neither may be quoted with its
    // query.
    EXPECT_EQ(run.result->error().find("secret"), std::string::npos) << run.result->error();
    EXPECT_TRUE(run.heads.empty());
    EXPECT_EQ(server->requests().size(), c.requests);
  }
}

TEST(HttpStream, WhereRedirectsMayLead) {
  // Https may lead to another host, plain http just to this machine: the whole 127 block,
  // localhost and the IPv6 loopback. The names that merely begin like a loopback host must fail,
  // so comparing a prefix of the host is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"https://db.example.com/s.json?auth=t", true},
      {"http://127.0.0.1:9000/s.json", true},
      {"http://127.9.8.7/s.json", true},
      {"http://localhost:9000/s.json", true},
      {"http://[::1]:9000/s.json", true},
      {"http://db.example.com/s.json", false},
      {"http://128.0.0.1/s.json", false},
      {"http://127.0.0.1.example.com/s.json", false},
      {"http://localhost.example.com/s.json", false},
      {"ftp://127.0.0.1/s.json", false},
      {"not an address", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(redirect_allowed(url), allowed) << url;

  // A location that starts with a slash keeps scheme, host and port and replaces both path and
  // query, so auth=t gives way to auth=u. An absolute location is taken as it stands, and a scheme
  // other than http or https gives no result.
  EXPECT_EQ(resolve_redirect("http://127.0.0.1:5/a/b.json?auth=t", "/c.json?auth=u"), "http://127.0.0.1:5/c.json?auth=u");
  EXPECT_EQ(resolve_redirect("http://127.0.0.1:5/a/b.json", "https://x.example.com/c"), "https://x.example.com/c");
  EXPECT_FALSE(resolve_redirect("http://127.0.0.1:5/a", "file:///etc/passwd"));
}

TEST(HttpHeaders, OnlyTheFinalResponsesHeadersStay) {
  ByteScriptServer server([](const ReceivedRequest&) {
    // An interim response precedes the real one, and the pause lets it arrive by itself. Its
    // headers must be gone by the time the final head is complete.
    return ByteScript{{{"HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n", 20ms},
                       {"HTTP/1.1 200 OK\r\nX-Twice:  first value \r\nX-Folded: one\r\n two\r\nx-twice: second\r\n"
                        "Content-Length: 2\r\n\r\nok"}}};
  });
  asio::io_context io;
  HttpClient client(io.get_executor(), kPatient);
  auto got = send_now(io, client, {"GET", server.url() + "/h", {}, {"X-Custom: 1"}});
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error();
  const auto& r = got->value();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_FALSE(r.header("x-interim"));
  // For a repeated name, header() gives the first value, here with the blanks around it trimmed.
  EXPECT_EQ(r.header("x-twice"), "first value");
  // The line that starts with a blank continues the one before it, and the two are joined by a
  // single space.
  EXPECT_EQ(r.header("x-folded"), "one two");
  std::vector<std::string> names;
  for (auto& [name, value] : r.headers) names.push_back(name);
  // Names are stored in lower case and in order of arrival. Both x-twice entries stay in the list,
  // although a lookup shows just the first.
  EXPECT_EQ(names, (std::vector<std::string>{"x-twice", "x-folded", "x-twice", "content-length"}));
  EXPECT_EQ(server.requests().at(0).header("x-custom"), "1");
}

// The database stand-in's real event streams, and writes beside them on the same client.
class HttpStreamStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = std::make_unique<testing::DbStandin>(); }
  static void TearDownTestSuite() { db.reset(); }
  void SetUp() override { db->reset(); }

  // The path starts with a slash and comes without ".json". The token sits in the query, which is
  // why error texts are checked for it below.
  std::string url(const std::string& path) const { return db->url() + path + ".json?auth=" + token; }

  static inline std::unique_ptr<testing::DbStandin> db;
  std::string token = testing::make_emulator_id_token("u1");
};

TEST_F(HttpStreamStandin, WritesGoOnWhileAStreamIsOpen) {
  asio::io_context io;
  HttpClient client(io.get_executor(), kPatient);
  StreamRun run;
  run.start(io, client, stream_request(url("/sessions/u1")));
  // The first put event shows that the stream is live before the write starts; otherwise the write
  // could not prove that the two run side by side.
  ASSERT_TRUE(run_until(io, [&] { return run.joined().find("event: put") != std::string::npos; }));

  auto put = send_now(io, client, {"PUT", url("/sessions/u1/prompts/p1"), R"({"text":"hi"})", {}});
  ASSERT_TRUE(put.has_value()) << "a write waited on the open stream";
  ASSERT_TRUE(put->ok()) << put->error();
  EXPECT_EQ(put->value().status, 200);
  EXPECT_FALSE(run.result.has_value()) << "the stream ended";

  // The event gives the path relative to the streamed one: a write to /sessions/u1/prompts/p1
  // shows up under /prompts/p1.
  const std::string event = R"("path":"/prompts/p1","data":{"text":"hi"})";
  ASSERT_TRUE(run_until(io, [&] { return run.joined().find(event) != std::string::npos; })) << run.joined();
  // The stream would otherwise stay open, so the test ends it and waits for the result while io
  // and client still exist.
  run.cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));
  EXPECT_EQ(run.result->kind(), ErrorKind::Cancelled);
  // Compares just the start of the value, so parameters after the media type are allowed; a
  // missing header becomes "" and fails.
  EXPECT_EQ(run.heads.at(0).header("content-type").value_or("").rfind("text/event-stream", 0), 0u);
}

TEST_F(HttpStreamStandin, FollowsItsRedirectAndReportsACut) {
  db->redirect_streams(1);
  asio::io_context io;
  HttpClient client(io.get_executor(), kPatient);
  StreamRun run;
  run.start(io, client, stream_request(url("/sessions/u1")));
  ASSERT_TRUE(run_until(io, [&] { return run.joined().find("event: put") != std::string::npos; }));
  // The redirect asked for above was followed without a head of its own, as with the scripted
  // servers.
  ASSERT_EQ(run.heads.size(), 1u);
  EXPECT_EQ(run.heads[0].status, 200);

  db->cut_streams();
  ASSERT_TRUE(run_until(io, [&] { return run.result.has_value(); }));
  ASSERT_FALSE(run.result->ok());
  EXPECT_EQ(run.result->kind(), ErrorKind::Transport);
  EXPECT_NE(run.result->error().find("cut mid-body"), std::string::npos) << run.result->error();
  EXPECT_EQ(run.result->error().find(token), std::string::npos);
}

TEST_F(HttpStreamStandin, ConditionalWritesSeeTheirETag) {
  asio::io_context io;
  HttpClient client(io.get_executor(), kPatient);
  // The X-Firebase-ETag header asks the database to return the value's ETag with the answer; the
  // conditional writes below depend on it.
  auto first = send_now(io, client, {"PUT", url("/sessions/u1/n"), "1", {"X-Firebase-ETag: true"}});
  ASSERT_TRUE(first.has_value() && first->ok());
  const auto etag = first->value().header("etag");
  ASSERT_TRUE(etag && !etag->empty());

  auto stale = send_now(io, client, {"PUT", url("/sessions/u1/n"), "2", {"if-match: not-" + *etag}});
  ASSERT_TRUE(stale.has_value() && stale->ok());
  // A refused precondition is still an answer, so ok() holds and the status tells the caller what
  // happened.
  EXPECT_EQ(stale->value().status, 412);

  // The stale write changed nothing, so the first tag still matches and this write goes through.
  // The value moves from 1 to 3, and its tag must change with it.
  auto fresh = send_now(io, client, {"PUT", url("/sessions/u1/n"), "3", {"if-match: " + *etag, "X-Firebase-ETag: true"}});
  ASSERT_TRUE(fresh.has_value() && fresh->ok());
  EXPECT_EQ(fresh->value().status, 200);
  EXPECT_NE(fresh->value().header("etag"), etag);
}

}  // namespace
}  // namespace farwick
