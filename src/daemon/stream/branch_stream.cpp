#include "daemon/stream/branch_stream.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/stream/event_parser.hpp"
#include "platform/branch_schema.hpp"

namespace farwick {
namespace {

bool is_event_stream(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  std::string t = *content_type;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return t.rfind("text/event-stream", 0) == 0;
}

}  // namespace

bool names_encryption_record(std::string_view json_text) {
  static const std::string as_key = std::string("\"").append(schema::kEncryption).append("\"");
  static const std::string in_path = std::string("/").append(schema::kEncryption);
  return json_text.find(as_key) != std::string_view::npos || json_text.find(in_path) != std::string_view::npos;
}

Task<BranchStreamEnd> read_branch_stream(BranchClient& db, BranchMirror& mirror,
                                         std::function<void()> changed, std::chrono::milliseconds idle,
                                         std::function<void()> session_request,
                                         std::function<void()> encryption_seen) {
  mirror = BranchMirror();
  EventStreamParser parser;
  std::vector<ServerEvent> events;
  BranchStreamEnd end;
  bool decided = false;  // a handler ended the stream and said why
  auto stop_with = [&](BranchStreamEnd::Kind kind, std::string detail) {
    end.kind = kind;
    end.detail = std::move(detail);
    decided = true;
    return false;
  };

  StreamHandlers handlers;
  handlers.on_head = [&](const HttpResponse& head) {
    end.status = head.status;
    if (head.status != 200) return stop_with(BranchStreamEnd::Kind::Status, status_text(head.status));
    if (!is_event_stream(head.header("content-type"))) {
      return stop_with(BranchStreamEnd::Kind::NotEventStream, "the reply is not an event stream");
    }
    return true;
  };
  handlers.on_bytes = [&](std::string_view bytes) {
    events.clear();
    if (auto fed = parser.feed(bytes, events); !fed) return stop_with(BranchStreamEnd::Kind::Invalid, fed.error());
    bool touched = false;
    bool asked = false;
    for (const auto& e : events) {
      if (e.name == "auth_revoked" || e.name == "cancel") {
        if (touched && mirror.has_snapshot()) changed();
        return stop_with(BranchStreamEnd::Kind::Revoked, e.name);
      }
      if (e.name != "put" && e.name != "patch") continue;  // keep-alive and the like
      if (auto applied = mirror.apply(e.name, e.data); !applied) {
        return stop_with(BranchStreamEnd::Kind::Invalid, applied.error());
      }
      touched = true;
      if (mirror.has_snapshot()) end.had_snapshot = true;
      // Only a wake-up: the worker reads the requests themselves.
      if (session_request && e.data.find(schema::kSessionRequests) != std::string::npos) asked = true;
      if (encryption_seen && names_encryption_record(e.data)) encryption_seen();
    }
    if (touched && mirror.has_snapshot()) changed();
    if (asked && mirror.has_snapshot()) {
      asked = false;
      session_request();
    }
    return true;
  };

  StreamLimits limits;
  limits.idle = idle;
  auto result = co_await db.stream(DbPath(), std::move(handlers), limits);
  if (!result) {
    if (result.kind() == ErrorKind::Cancelled) {
      end.kind = BranchStreamEnd::Kind::Cancelled;
    } else if (!decided) {
      end.kind = BranchStreamEnd::Kind::Transport;
      end.detail = result.error();
    }
  } else if (!decided) {
    end.kind = BranchStreamEnd::Kind::Ended;
    end.detail = "the server closed the stream";
  }
  co_return end;
}

}  // namespace farwick
