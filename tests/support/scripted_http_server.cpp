#include "support/scripted_http_server.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>

namespace farwick::testing {

std::string ReceivedRequest::header(const std::string& name) const {
  for (auto& [k, v] : headers) {
    if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return {};
}

struct ScriptedHttpServer::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  Handler handler;
  mutable std::mutex mu;
  std::vector<ReceivedRequest> log;
  std::atomic<int>* connections = nullptr;

  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    std::string buf;
    for (;;) {
      // Read the head.
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        char chunk[8192];
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buf.append(chunk, n);
      }
      ReceivedRequest req;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      auto line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      std::size_t content_length = 0;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        auto colon = h.find(':');
        if (colon != std::string::npos) {
          std::string k = h.substr(0, colon), v = h.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers.emplace_back(k, v);
          std::string lk = k;
          std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
          if (lk == "content-length") content_length = std::stoul(v);
        }
        pos = e + 2;
      }
      while (buf.size() < content_length) {
        char chunk[8192];
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buf.append(chunk, n);
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);
      {
        std::lock_guard lk(mu);
        log.push_back(req);
      }
      ScriptedReply reply = handler(req);
      if (reply.close_at_once) co_return;
      if (reply.hang) {
        asio::steady_timer t(sock.get_executor(), std::chrono::hours(1));
        co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
      out += "Content-Type: " + reply.content_type + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      out += reply.cut_body ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec || reply.cut_body) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++*connections;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

// Opens the acceptor on a free loopback port and gives the port.
static unsigned short listen_on_loopback(asio::ip::tcp::acceptor& acceptor) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->connections = &connections_;
  port_ = listen_on_loopback(impl_->acceptor);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::vector<ReceivedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

struct ByteScriptServer::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  Handler handler;
  mutable std::mutex mu;
  std::vector<ReceivedRequest> log;
  std::atomic<int>* closed_by_client = nullptr;

  // Reads until the client closes: that is when it counts as closed by the client.
  asio::awaitable<void> drain(std::shared_ptr<asio::ip::tcp::socket> sock) {
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        if (ec == asio::error::eof || ec == asio::error::connection_reset) ++*closed_by_client;
        co_return;
      }
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
    std::string buf;
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      char chunk[8192];
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buf.append(chunk, n);
    }
    ReceivedRequest req;
    const std::string head = buf.substr(0, head_end);
    auto line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string h = head.substr(pos, e - pos);
      if (auto colon = h.find(':'); colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(h.substr(0, colon), v);
      }
      pos = e + 2;
    }
    {
      std::lock_guard lk(mu);
      log.push_back(req);
    }
    const ByteScript script = handler(req);
    asio::co_spawn(io, drain(sock), asio::detached);
    for (const auto& step : script.steps) {
      auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(step.bytes),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      if (step.pause_after.count() > 0) {
        asio::steady_timer t(io, step.pause_after);
        co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
    }
    if (!script.hold_open) {
      std::error_code ignored;
      sock->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      sock->close(ignored);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

ByteScriptServer::ByteScriptServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->closed_by_client = &closed_by_client_;
  port_ = listen_on_loopback(impl_->acceptor);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ByteScriptServer::~ByteScriptServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::vector<ReceivedRequest> ByteScriptServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::string chunked_head(const std::string& content_type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

int closed_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = a.local_endpoint().port();
  a.close();  // nothing listens there afterwards
  return port;
}

}  // namespace farwick::testing
