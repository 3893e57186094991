#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <mutex>

namespace farwick {
namespace {

std::once_flag curl_init_once;

struct CompletionBase {
  virtual ~CompletionBase() = default;
  virtual void complete(Result<HttpResponse> r) = 0;
};

template <class H>
struct Completion final : CompletionBase {
  explicit Completion(H h) : handler(std::move(h)) {}
  void complete(Result<HttpResponse> r) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable {
      // Cleared where cancellation is emitted from: the handler's own executor.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
    });
  }
  H handler;
};

Error send_error(std::string_view url, ErrorKind kind) {
  return Error{"error sending request for url (" + url_without_query(url) + ")", kind};
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  struct Transfer {
    std::uint64_t id = 0;  // never reused, unlike the address of the easy handle
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string body_out;
    std::string received;
    bool head_seen = false;
    bool too_large = false;
    std::size_t max_body = 0;
    std::unique_ptr<CompletionBase> completion;
  };

  struct Socket {
    explicit Socket(asio::strand<Executor>& s, curl_socket_t fd) : desc(s, fd) {}
    asio::posix::stream_descriptor desc;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
  };

  Impl(Executor ex, HttpLimits l) : strand(asio::make_strand(ex)), timer(strand), limits(l) {
    std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    for (auto& [fd, s] : sockets) s->desc.release();  // the descriptors belong to curl
    for (auto& [e, t] : transfers) {
      curl_multi_remove_handle(multi, e);
      cleanup(*t);
    }
    if (multi) curl_multi_cleanup(multi);
  }

  // Runs on the strand.
  void start(std::unique_ptr<Transfer> t) {
    if (closed) {
      abandon(std::move(t));
      return;
    }
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    transfers.emplace(e, std::move(t));
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      auto node = transfers.extract(e);
      finish(std::move(node.mapped()), CURLE_FAILED_INIT);
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
        it->second->desc.release();  // curl owns and closes the descriptor
        self->sockets.erase(it);
      }
      return 0;
    }
    auto& slot = self->sockets[fd];
    if (!slot) slot = std::make_shared<Socket>(self->strand, fd);
    slot->wanted = what;
    self->arm(fd, slot);
    return 0;
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
    std::weak_ptr<Socket> weak = s;
    auto self = shared_from_this();
    if ((s->wanted & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_read,
                         [self, weak, fd](std::error_code ec) { self->on_ready(fd, weak, ec, true); });
    }
    if ((s->wanted & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_write,
                         [self, weak, fd](std::error_code ec) { self->on_ready(fd, weak, ec, false); });
    }
  }

  void on_ready(curl_socket_t fd, const std::weak_ptr<Socket>& weak, std::error_code ec, bool read) {
    auto s = weak.lock();
    if (!s) return;  // curl dropped this socket meanwhile
    (read ? s->reading : s->writing) = false;
    if (ec || closed) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT, &running);
    collect_done();
    if (auto again = weak.lock()) {
      if (auto it = sockets.find(fd); it != sockets.end() && it->second == again) arm(fd, again);
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([self = self->shared_from_this()](std::error_code ec) {
      if (ec || self->closed) return;
      int running = 0;
      curl_multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      self->collect_done();
    });
    return 0;
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, e);
      auto node = transfers.extract(e);
      if (!node.empty()) finish(std::move(node.mapped()), code);
    }
  }

  void finish(std::unique_ptr<Transfer> t, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    auto completion = std::move(t->completion);
    const std::string where = url_without_query(t->url);
    if (code == CURLE_OK || (t->head_seen && status > 0)) {
      HttpResponse r;
      r.status = static_cast<int>(status);
      if (code != CURLE_OK) {
        r.body_error = t->too_large ? "response body too large for url (" + where + ")"
                                    : "error reading a body from connection for url (" + where + ")";
      } else {
        r.body = std::move(t->received);
      }
      cleanup(*t);
      completion->complete(std::move(r));
    } else {
      cleanup(*t);
      completion->complete(send_error(where, ErrorKind::Transport));
    }
  }

  // Ends a transfer that did not run to its end: the client closed, or the caller cancelled.
  void abandon(std::unique_ptr<Transfer> t) {
    auto completion = std::move(t->completion);
    auto error = send_error(t->url, ErrorKind::Cancelled);
    cleanup(*t);
    completion->complete(std::move(error));
  }

  // Runs on the strand. Removing the handle stops the transfer at once; curl closes its
  // connection, since a half-sent or half-read exchange cannot be reused.
  void cancel(std::uint64_t id) {
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->second->id != id) continue;
      curl_multi_remove_handle(multi, it->first);
      auto node = transfers.extract(it);
      abandon(std::move(node.mapped()));
      return;
    }
    // Not found: it completed already, and its result is on its way.
  }

  static void cleanup(Transfer& t) {
    curl_easy_cleanup(t.easy);
    curl_slist_free_all(t.headers);
    t.easy = nullptr;
    t.headers = nullptr;
  }

  void close() {
    closed = true;
    timer.cancel();
    for (auto& [fd, s] : sockets) s->desc.release();
    sockets.clear();
    auto ending = std::move(transfers);
    transfers.clear();
    for (auto& [e, t] : ending) {
      curl_multi_remove_handle(multi, e);
      abandon(std::move(t));
    }
  }

  static size_t on_body(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    if (t->received.size() + len > t->max_body) {
      t->too_large = true;
      return 0;
    }
    t->received.append(data, len);
    return len;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    if (len >= 5 && std::string_view(data, 5) == "HTTP/") t->head_seen = true;
    return len;
  }

  asio::strand<Executor> strand;
  asio::steady_timer timer;
  HttpLimits limits;
  CURLM* multi = nullptr;
  bool closed = false;
  std::atomic<std::uint64_t> next_id{1};
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, std::unique_ptr<Transfer>> transfers;
};

HttpClient::HttpClient(Executor ex, HttpLimits limits) : impl_(std::make_shared<Impl>(ex, limits)) {}

HttpClient::~HttpClient() {
  asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest req) {
  auto impl = impl_;
  auto t = std::make_unique<Impl::Transfer>();
  t->id = impl->next_id++;
  t->url = std::move(req.url);
  t->max_body = impl->limits.max_body;
  CURL* e = curl_easy_init();
  if (!e) co_return send_error(t->url, ErrorKind::Failed);
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl->limits.connect.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(impl->limits.total.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl->limits.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, "farwick");
  t->headers = curl_slist_append(t->headers, "Expect:");
  if (req.json_body) {
    t->body_out = std::move(*req.json_body);
    t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_out.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_out.size()));
  }
  for (auto& h : req.headers) t->headers = curl_slist_append(t->headers, h.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method != "POST" || !req.json_body) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Ownership passes to the strand through a raw pointer: gcc 12 mishandles move-only lambda
  // captures that live inside a co_await expression.
  Impl::Transfer* raw = t.release();
  auto initiate = [impl, raw](auto handler) {
    // Any kind of cancellation (terminal, partial, total) ends the transfer; the client stays
    // usable. The request may already have reached the server: cancelling says nothing of that.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Impl>(impl), id = raw->id](asio::cancellation_type_t) {
        if (auto alive = weak.lock()) asio::post(alive->strand, [alive, id] { alive->cancel(id); });
      });
    }
    raw->completion = std::make_unique<Completion<decltype(handler)>>(std::move(handler));
    asio::post(impl->strand, [impl, raw] { impl->start(std::unique_ptr<Impl::Transfer>(raw)); });
  };
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(
      initiate, asio::use_awaitable);
  co_return result;
}

std::string url_without_query(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string status_text(int code) {
  static const std::map<int, const char*> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
      {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  auto it = phrases.find(code);
  return std::to_string(code) + (it != phrases.end() ? std::string(" ") + it->second : std::string());
}

}  // namespace farwick
