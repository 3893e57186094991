/*
 * Runs HTTP requests and streamed responses as coroutines over curl's multi interface, driven by
 * asio. send() and stream() fill a Transfer, and run_transfer() posts it to the strand, where
 * start() gives it to curl. Curl says through on_socket() and on_timer() what to wait for; when a
 * wait ends, curl_multi_socket_action() moves the transfers on and collect_done() passes finished
 * ones to finish(). The multi handle and both maps belong to the strand, so work that touches them
 * is posted there. Each result goes back through the transfer's completion, on the caller's own
 * executor.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>

#include "platform/http_stream.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

// curl_global_init() is wanted once per process, however many clients are made.
std::once_flag curl_init_once;

// Hides the handler's type, so that a Transfer can own the completion of any caller.
template <class T>
struct CompletionBase {
  virtual ~CompletionBase() = default;
  virtual void complete(Result<T> r) = 0;
};

// complete() moves the handler out, so it may be called once only.
template <class T, class H>
struct Completion final : CompletionBase<T> {
  explicit Completion(H h) : handler(std::move(h)) {}
  void complete(Result<T> r) override {
    // The executor is read before the handler is moved into the lambda. Posting, instead of
    // calling, keeps the caller's code from running inside the client's own strand work.
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable {
      // Cleared where cancellation is emitted from: the handler's own executor.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
    });
  }
  H handler;
};

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// One raw header line as curl hands it over (with its CRLF). Folded lines continue the last value.
void add_header_line(std::vector<std::pair<std::string, std::string>>& out, std::string_view line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A continuation line with no header before it has nothing to extend and is dropped.
    if (!out.empty()) {
      auto more = trim(line);
      if (!more.empty()) out.back().second += " " + std::string(more);
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;  // the blank line ending the head
  std::string name(trim(line.substr(0, colon)));
  // Lowercase names let HttpResponse::header() compare exactly. The cast to unsigned char is
  // needed because tolower() is undefined for negative values.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
}

// "HTTP/1.1 307 Temporary Redirect" -> 307; 0 when there is no code.
int status_of(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  int code = 0;
  // Reads at most three characters after the first space, so the reason phrase is never reached; a
  // non-digit among them gives 0.
  for (auto i = space + 1; i < status_line.size() && i < space + 4; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// 303 is not in the list, because it asks for a GET while follow_redirect() repeats the same
// method. A stream hands it to on_head like any final status.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 307 || status == 308; }

// The query is cut from the address because it can carry a token, as the addresses of DbAddress
// do.
Error send_error(std::string_view url, ErrorKind kind) {
  return Error{"error sending request for url (" + url_without_query(url) + ")", kind};
}

Error stream_error(std::string_view url, std::string_view what) {
  return Error{"stream from url (" + url_without_query(url) + ") " + std::string(what), ErrorKind::Transport};
}

}  // namespace

// Pending waits hold a shared_ptr to this object, so it outlives the HttpClient until they have
// run. Cancellation slots hold only a weak_ptr.
struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  // What only a streaming transfer has: its handlers, its idle clock and where redirects led.
  struct Stream {
    StreamHandlers handlers;
    StreamLimits limits;
    // The method, headers and body flag are kept because a redirect needs a fresh easy handle
    // prepared from them.
    std::string method;
    std::vector<std::string> extra_headers;
    bool has_body = false;
    int status = 0;                       // of the response whose head is being read
    // Once set, a further blank header line means trailers, and finish_stream() reports a failure
    // as a cut body instead of a failed request.
    bool head_delivered = false;
    bool stopped = false;                 // a handler returned false
    std::optional<Error> handler_failed;  // a handler threw
    std::optional<std::string> redirect;  // the Location of a redirect to follow
    int redirects = 0;
    std::chrono::steady_clock::time_point last_byte;
    // Empty until the first start(). Being set already is how start() knows a transfer that comes
    // back from a redirect.
    std::optional<asio::steady_timer> idle_timer;
    std::unique_ptr<CompletionBase<StreamEnd>> completion;
  };

  // Curl keeps raw pointers to this object as callback data, so it must stay at one address while
  // the easy handle lives. That is why it is passed around by unique_ptr and never moved itself.
  struct Transfer {
    std::uint64_t id = 0;  // never reused, unlike the address of the easy handle
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    // Curl reads the request body straight from this string, which must not change while the
    // handle is in use.
    std::string body_out;
    std::string received;
    std::vector<std::pair<std::string, std::string>> headers_in;
    // Separates a failure before any answer, which is an error, from a broken body, which still
    // yields a response with its status.
    bool head_seen = false;
    bool too_large = false;
    std::size_t max_body = 0;
    std::unique_ptr<CompletionBase<HttpResponse>> completion;
    std::unique_ptr<Stream> stream;  // set for stream(), which completes through it instead
  };

  // `wanted` is curl's latest interest in the descriptor. `reading` and `writing` mark waits under
  // way, so that arm() never starts a second one in the same direction.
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
    // Without release() the stream descriptors would close sockets that curl still uses and closes
    // itself.
    for (auto& [fd, s] : sockets) s->desc.release();  // the descriptors belong to curl
    for (auto& [e, t] : transfers) {
      // Each easy handle leaves the multi handle before it is freed, and the multi handle goes
      // last, as curl requires.
      curl_multi_remove_handle(multi, e);
      cleanup(*t);
    }
    if (multi) curl_multi_cleanup(multi);
  }

  // A fresh easy handle for t.url with the options every transfer shares; false when curl
  // could not make one.
  static bool prepare(Transfer& t, const std::string& method, const std::vector<std::string>& extra_headers,
                      bool has_body, std::chrono::milliseconds connect, std::chrono::milliseconds total,
                      const std::string& body_type = "application/json") {
    CURL* e = curl_easy_init();
    if (!e) return false;
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    // Keeps curl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    // Zero means no total limit; stream() passes that and relies on the idle clock.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // A proxy's answer to CONNECT is no answer of the server's.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "farwick");
    // A header name with nothing after the colon removes that header. Curl would otherwise add
    // "Expect: 100-continue" to larger bodies and wait for the server's go-ahead.
    t.headers = curl_slist_append(t.headers, "Expect:");
    if (has_body) {
      t.headers = curl_slist_append(t.headers, ("Content-Type: " + body_type).c_str());
      // Curl does not copy this data, so body_out has to outlive the handle. The option also turns
      // the request into a POST, and the explicit size lets the body contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body_out.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_out.size()));
    }
    for (auto& h : extra_headers) t.headers = curl_slist_append(t.headers, h.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method != "POST" || !has_body) {
      // Replaces only the verb. A POST with a body needs no override, since setting the body
      // already chose POST; PUT, PATCH, DELETE and a POST without a body do.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return true;
  }

  // Runs on the strand.
  void start(std::unique_ptr<Transfer> t) {
    // A request posted before the client closed may arrive after it. Its caller still gets a
    // result, a Cancelled error, instead of waiting for ever.
    if (closed) {
      abandon(std::move(t));
      return;
    }
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // Runs once per stream. After a redirect the timer is still waiting, and a second watch would
    // leave the stream's clock set anew although no byte came.
    if (t->stream && !t->stream->idle_timer) {
      t->stream->last_byte = std::chrono::steady_clock::now();
      t->stream->idle_timer.emplace(strand);
      watch_idle(*t);
    }
    transfers.emplace(e, std::move(t));
    // A handle that curl refuses ends through finish() like any other failure, so the caller is
    // still answered.
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      auto node = transfers.extract(e);
      finish(std::move(node.mapped()), CURLE_FAILED_INIT);
    }
  }

  // Curl calls this from inside its own multi functions, which run on the strand, so the map can
  // be changed directly.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
        it->second->desc.release();  // curl owns and closes the descriptor
        // Erasing drops the map's reference. A wait still pending holds only a weak pointer and
        // finds the socket gone.
        self->sockets.erase(it);
      }
      return 0;
    }
    auto& slot = self->sockets[fd];
    if (!slot) slot = std::make_shared<Socket>(self->strand, fd);
    // The new interest replaces the old one. A wait that is no longer wanted is not cancelled;
    // arm() just does not renew it.
    slot->wanted = what;
    self->arm(fd, slot);
    return 0;
  }

  // Each wait reports once, so on_ready() calls this again afterwards. The handler holds the
  // client strongly, to outlive the wait, and the socket weakly, so that curl can drop it at any
  // time.
  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
    std::weak_ptr<Socket> weak = s;
    auto self = shared_from_this();
    // CURL_POLL_INOUT is 3, the bits of IN (1) and OUT (2) together, so it passes both this test
    // and the one for writing.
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
    // This can call on_socket() before it returns, and so change `wanted` or remove this very
    // socket from the map.
    curl_multi_socket_action(multi, fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT, &running);
    // Curl does not announce finished transfers by callback; they wait in its message queue and
    // have to be fetched after each action.
    collect_done();
    if (auto again = weak.lock()) {
      // `s` still keeps the object alive here, so the map has to tell whether curl dropped the
      // socket or gave the same descriptor number to a new one.
      if (auto it = sockets.find(fd); it != sockets.end() && it->second == again) arm(fd, again);
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    // A negative timeout is curl's way of saying that no timer is needed.
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    // Setting a new expiry cancels the earlier wait, so at most one is in force. Even a timeout of
    // 0 goes through the timer, because curl must not be called back into from its own callback.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([self = self->shared_from_this()](std::error_code ec) {
      // An error here means the timer was set again or cancelled, and the newer wait, if there is
      // one, takes over.
      if (ec || self->closed) return;
      int running = 0;
      curl_multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      self->collect_done();
    });
    return 0;
  }

  // Bytes move the deadline on; the timer is set again only when it fires early.
  void watch_idle(Transfer& t) {
    auto& s = *t.stream;
    s.idle_timer->expires_at(s.last_byte + s.limits.idle);
    // The id is captured and not the transfer, which may have completed and been freed before the
    // timer fires.
    s.idle_timer->async_wait([self = shared_from_this(), id = t.id](std::error_code ec) {
      if (ec || self->closed) return;
      auto it = self->find(id);
      if (it == self->transfers.end()) return;
      auto& stream = *it->second->stream;
      // With an idle limit of 30 s and the last byte at second 20, the timer set at 0 fires at 30,
      // sees that the deadline is now 50 and waits again until then.
      if (std::chrono::steady_clock::now() < stream.last_byte + stream.limits.idle) {
        self->watch_idle(*it->second);
        return;
      }
      // The handle is taken from curl first, so no callback can reach the transfer while it is
      // being ended.
      curl_multi_remove_handle(self->multi, it->first);
      auto node = self->transfers.extract(it);
      auto error = stream_error(node.mapped()->url, "silent for " + duration_text(stream.limits.idle));
      self->end_stream(std::move(node.mapped()), std::move(error));
    });
  }

  // A linear search, because the map is keyed by easy handle and curl may use such an address
  // again for a later transfer.
  std::map<CURL*, std::unique_ptr<Transfer>>::iterator find(std::uint64_t id) {
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->second->id == id) return it;
    }
    return transfers.end();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      // Copied before the handle is removed, since the message does not outlive
      // curl_multi_remove_handle().
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, e);
      auto node = transfers.extract(e);
      if (!node.empty()) finish(std::move(node.mapped()), code);
    }
  }

  void finish(std::unique_ptr<Transfer> t, CURLcode code) {
    if (t->stream) {
      finish_stream(std::move(t), code);
      return;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Taken out first, so that curl's resources can be freed before the caller is told.
    auto completion = std::move(t->completion);
    const std::string where = url_without_query(t->url);
    // Once a status line has come, a failed body still gives a response: status and headers are
    // kept, body_error says what went wrong and the partial body is dropped. Without one the
    // caller gets a transport error.
    if (code == CURLE_OK || (t->head_seen && status > 0)) {
      HttpResponse r;
      r.status = static_cast<int>(status);
      if (code != CURLE_OK) {
        // When on_body() stops an oversized body curl reports a plain write error, so the flag is
        // what tells it from a lost connection.
        r.body_error = t->too_large ? "response body too large for url (" + where + ")"
                                    : "error reading a body from connection for url (" + where + ")";
      } else {
        r.body = std::move(t->received);
      }
      r.headers = std::move(t->headers_in);
      cleanup(*t);
      completion->complete(std::move(r));
    } else {
      cleanup(*t);
      completion->complete(send_error(where, ErrorKind::Transport));
    }
  }

  void finish_stream(std::unique_ptr<Transfer> t, CURLcode code) {
    auto& s = *t->stream;
    // The order matters. A throwing handler, a handler that stops and a redirect all end the
    // transfer by refusing data, which curl reports as an error, so these flags are read before
    // `code`.
    if (s.handler_failed) {
      auto error = std::move(*s.handler_failed);
      end_stream(std::move(t), std::move(error));
    } else if (s.stopped) {
      end_stream(std::move(t), StreamEnd::StoppedByHandler);
    } else if (s.redirect) {
      follow_redirect(std::move(t));
    } else if (code == CURLE_OK) {
      end_stream(std::move(t), StreamEnd::Ended);
    } else if (s.head_delivered) {
      // The body's framing (chunks or a length) was left unfinished: the connection broke.
      auto error = stream_error(t->url, std::string("cut mid-body (") + curl_easy_strerror(code) + ")");
      end_stream(std::move(t), std::move(error));
    } else {
      auto error = send_error(t->url, ErrorKind::Transport);
      end_stream(std::move(t), std::move(error));
    }
  }

  // Starts the same request again at the address a redirect named, on the same transfer, so
  // that its id (and with it cancellation) and idle clock carry over.
  void follow_redirect(std::unique_ptr<Transfer> t) {
    auto& s = *t->stream;
    // A relative Location is resolved against the address just used, so this comes before t->url
    // is replaced.
    auto target = resolve_redirect(t->url, *s.redirect);
    s.redirect.reset();
    // Counts the redirect before comparing: with a limit of 5, the fifth is followed and the sixth
    // ends the stream.
    if (++s.redirects > s.limits.max_redirects) {
      auto error = stream_error(t->url, "redirected too many times (more than " +
                                            std::to_string(s.limits.max_redirects) + ")");
      end_stream(std::move(t), std::move(error));
      return;
    }
    // An address that could not be resolved is refused in the same way, only without naming a
    // target.
    if (!target || !redirect_allowed(*target)) {
      const std::string to = target ? " to " + url_without_query(*target) : std::string();
      auto error = stream_error(t->url, "redirected" + to + ", which is neither https nor this machine: refused");
      end_stream(std::move(t), std::move(error));
      return;
    }
    // Frees the old handle and also empties the header list, to which prepare() would otherwise
    // append a second set.
    cleanup(*t);
    t->url = std::move(*target);
    // What was read of the redirect's own head must not show up in the next response.
    // head_delivered needs no reset, because a redirect is caught before it is set.
    t->headers_in.clear();
    t->head_seen = false;
    s.status = 0;
    if (!prepare(*t, s.method, s.extra_headers, s.has_body, s.limits.connect, std::chrono::milliseconds(0))) {
      auto error = send_error(t->url, ErrorKind::Failed);
      end_stream(std::move(t), std::move(error));
      return;
    }
    start(std::move(t));
  }

  void end_stream(std::unique_ptr<Transfer> t, Result<StreamEnd> result) {
    // The completion lives inside the transfer, so it is moved out before the transfer is
    // destroyed.
    auto completion = std::move(t->stream->completion);
    cleanup(*t);
    t.reset();  // the idle timer goes with it
    completion->complete(std::move(result));
  }

  // Ends a transfer that did not run to its end: the client closed, or the caller cancelled.
  void abandon(std::unique_ptr<Transfer> t) {
    auto error = send_error(t->url, ErrorKind::Cancelled);
    if (t->stream) {
      end_stream(std::move(t), std::move(error));
      return;
    }
    auto completion = std::move(t->completion);
    cleanup(*t);
    completion->complete(std::move(error));
  }

  // Runs on the strand. Removing the handle stops the transfer at once; curl closes its
  // connection, since a half-sent or half-read exchange cannot be reused.
  void cancel(std::uint64_t id) {
    auto it = find(id);
    if (it == transfers.end()) return;  // it completed already, and its result is on its way
    curl_multi_remove_handle(multi, it->first);
    auto node = transfers.extract(it);
    abandon(std::move(node.mapped()));
  }

  // Both pointers are set to null so that a second call finds nothing to free. That happens when
  // follow_redirect() has cleaned up, prepare() fails and end_stream() cleans up again.
  static void cleanup(Transfer& t) {
    if (t.easy) curl_easy_cleanup(t.easy);
    curl_slist_free_all(t.headers);
    t.easy = nullptr;
    t.headers = nullptr;
  }

  void close() {
    // Set before anything else, so that queued starts, socket waits and timers see it when they
    // run and do no more work.
    closed = true;
    timer.cancel();
    for (auto& [fd, s] : sockets) s->desc.release();
    // If curl later reports one of these sockets as removed, on_socket() finds no entry and
    // ignores it.
    sockets.clear();
    // Moved into a local map, so that the loop does not walk a member that other methods change.
    auto ending = std::move(transfers);
    transfers.clear();
    for (auto& [e, t] : ending) {
      curl_multi_remove_handle(multi, e);
      abandon(std::move(t));
    }
  }

  // Calls a stream handler; a throwing handler ends the stream with its text.
  template <class F>
  static bool call_handler(Stream& s, F&& f) {
    // No exception may pass through curl's C code, so it is caught here and kept for
    // finish_stream() to return as the error.
    try {
      return f();
    } catch (const std::exception& e) {
      s.handler_failed = Error{std::string("stream handler failed: ") + e.what(), ErrorKind::Failed};
    } catch (...) {
      s.handler_failed = Error{"stream handler failed", ErrorKind::Failed};
    }
    return false;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    if (t->stream) {
      auto& s = *t->stream;
      s.last_byte = std::chrono::steady_clock::now();
      // Returning 0 makes curl end the transfer; body bytes are taken only after the final head
      // was handed over.
      if (s.stopped || !s.head_delivered) return 0;
      // Without a handler the bytes are read and dropped, but they still count as activity for the
      // idle clock.
      if (!s.handlers.on_bytes) return len;
      const bool go_on = call_handler(s, [&] { return s.handlers.on_bytes(std::string_view(data, len)); });
      if (go_on) return len;
      // Left false when the handler threw, so that the result is its error and not
      // StoppedByHandler.
      s.stopped = !s.handler_failed;
      return 0;  // anything but len ends the transfer
    }
    // Tested before appending, so `received` never exceeds the limit: with 90 bytes held and a
    // limit of 100, a piece of 20 is refused whole, while one of 10 still fits.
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
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (100 Continue) or redirect response came before it.
      t->head_seen = true;
      t->headers_in.clear();
      if (t->stream) t->stream->status = status_of(line);
    } else if (trim(line).empty()) {
      // For a stream the blank line decides whether to go on; for a plain request it needs no
      // action.
      if (t->stream) return head_complete(*t) ? len : 0;
    } else {
      add_header_line(t->headers_in, line);
    }
    if (t->stream) t->stream->last_byte = std::chrono::steady_clock::now();
    return len;
  }

  // The blank line after a stream's head: hands a final head over, or ends the transfer so that
  // a redirect is followed. False ends the transfer.
  static bool head_complete(Transfer& t) {
    auto& s = *t.stream;
    s.last_byte = std::chrono::steady_clock::now();
    if (s.head_delivered) return true;  // trailers
    // An interim response is skipped, since the final head is still to come on the same transfer.
    if (s.status >= 100 && s.status < 200) return true;
    HttpResponse head;
    head.status = s.status;
    head.headers = t.headers_in;
    if (is_redirect(s.status)) {
      // A redirect status without a usable Location cannot be followed, so it is handed to on_head
      // as the final head.
      if (auto location = head.header("location"); location && !location->empty()) {
        // Returning false ends this transfer, and finish_stream() then finds the target here and
        // follows it.
        s.redirect = std::move(location);
        return false;
      }
    }
    s.head_delivered = true;
    if (!s.handlers.on_head) return true;
    const bool go_on = call_handler(s, [&] { return s.handlers.on_head(head); });
    if (!go_on) s.stopped = !s.handler_failed;
    return go_on;
  }

  // Must stay above `timer`, which is constructed from it; members are initialised in the order of
  // declaration.
  asio::strand<Executor> strand;
  asio::steady_timer timer;
  HttpLimits limits;
  CURLM* multi = nullptr;
  bool closed = false;
  // Atomic because send() and stream() take their ids in the caller's context, outside the strand.
  std::atomic<std::uint64_t> next_id{1};
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, std::unique_ptr<Transfer>> transfers;
};

HttpClient::HttpClient(Executor ex, HttpLimits limits) : impl_(std::make_shared<Impl>(ex, limits)) {}

// The posted close() holds the Impl alive until it has run, and transfers still open then complete
// with a Cancelled error.
HttpClient::~HttpClient() {
  asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

namespace {

// Hands `raw` to the strand and waits for its completion; any kind of cancellation (terminal,
// partial, total) ends the transfer and the client stays usable. The request may already have
// reached the server: cancelling says nothing of that.
template <class T, class SetCompletion>
Task<Result<T>> run_transfer(std::shared_ptr<HttpClient::Impl> impl, HttpClient::Impl::Transfer* raw,
                             SetCompletion set_completion) {
  auto initiate = [impl, raw, set_completion](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // The slot keeps an id and a weak pointer, so it neither prolongs the client's life nor
      // refers to a transfer that may be freed.
      slot.assign([weak = std::weak_ptr<HttpClient::Impl>(impl), id = raw->id](asio::cancellation_type_t) {
        // Cancellation is emitted outside the strand, so the work is posted there. An id that has
        // completed meanwhile is not found and nothing happens.
        if (auto alive = weak.lock()) asio::post(alive->strand, [alive, id] { alive->cancel(id); });
      });
    }
    // Must come before the post below: from then on the transfer belongs to the strand and may
    // finish at any moment.
    set_completion(*raw, std::make_unique<Completion<T, decltype(handler)>>(std::move(handler)));
    asio::post(impl->strand,
               [impl, raw] { impl->start(std::unique_ptr<HttpClient::Impl::Transfer>(raw)); });
  };
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
      initiate, asio::use_awaitable);
  co_return result;
}

}  // namespace

Task<Result<HttpResponse>> HttpClient::send(HttpRequest req) {
  auto impl = impl_;
  auto t = std::make_unique<Impl::Transfer>();
  t->id = impl->next_id++;
  t->url = std::move(req.url);
  t->max_body = impl->limits.max_body;
  const bool has_body = req.json_body.has_value();
  if (has_body) t->body_out = std::move(*req.json_body);
  // On failure nothing has reached the strand yet, so the transfer is freed and the error returned
  // right here.
  if (!Impl::prepare(*t, req.method, req.headers, has_body, impl->limits.connect, impl->limits.total, req.body_type)) {
    Impl::cleanup(*t);
    co_return send_error(t->url, ErrorKind::Failed);
  }
  // Plain requests leave redirects to curl: at most 10, and only to https addresses, even when the
  // first address was http.
  if (impl->limits.follow_redirects) {
    curl_easy_setopt(t->easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t->easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(t->easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  // Ownership passes to the strand through a raw pointer (docs/coding-rules.md, g++ 12).
  Impl::Transfer* raw = t.release();
  auto result = co_await run_transfer<HttpResponse>(
      impl, raw, [](Impl::Transfer& tr, auto c) { tr.completion = std::move(c); });
  co_return result;
}

Task<Result<StreamEnd>> HttpClient::stream(HttpRequest req, StreamHandlers handlers, StreamLimits limits) {
  auto impl = impl_;
  auto t = std::make_unique<Impl::Transfer>();
  t->id = impl->next_id++;
  t->url = std::move(req.url);
  t->stream = std::make_unique<Impl::Stream>();
  auto& s = *t->stream;
  s.handlers = std::move(handlers);
  s.limits = limits;
  s.method = std::move(req.method);
  s.extra_headers = std::move(req.headers);
  s.has_body = req.json_body.has_value();
  if (s.has_body) t->body_out = std::move(*req.json_body);
  // No total limit: the idle clock decides when a stream is dead. Redirects are followed here,
  // not by curl, so that the rules on where they may lead hold.
  if (!Impl::prepare(*t, s.method, s.extra_headers, s.has_body, limits.connect, std::chrono::milliseconds(0))) {
    Impl::cleanup(*t);
    co_return send_error(t->url, ErrorKind::Failed);
  }
  Impl::Transfer* raw = t.release();
  auto result = co_await run_transfer<StreamEnd>(
      impl, raw, [](Impl::Transfer& tr, auto c) { tr.stream->completion = std::move(c); });
  co_return result;
}

// Expects a name in lowercase, since the stored names are. With duplicate headers the first one
// wins.
std::optional<std::string> HttpResponse::header(std::string_view lowercase_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lowercase_name) return std::string(trim(value));
  }
  return std::nullopt;
}

std::string url_without_query(std::string_view url) {
  // Without "?" or "#" the position is npos, and substr() then returns the whole address.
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
  // A code that is not in the table gives just its number: 404 becomes "404 Not Found", 299 stays
  // "299".
  auto it = phrases.find(code);
  return std::to_string(code) + (it != phrases.end() ? std::string(" ") + it->second : std::string());
}

}  // namespace farwick
