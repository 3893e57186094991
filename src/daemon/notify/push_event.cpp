/*
 * Works out what a push takes from its event: the JSON payload, the urgency, the topic, and
 * whether a device wants its kind. The functions share no state and depend on their arguments
 * alone. deliver_push builds the payload once, but asks for urgency and topic at each try.
 */
#include "daemon/notify/push_event.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "crypto/base64url.hpp"
#include "platform/text.hpp"

namespace farwick {

const char* push_kind_name(PushKind kind) {
  switch (kind) {
    case PushKind::Request: return "request";
    case PushKind::Answer: return "answer";
    case PushKind::Failure: return "failure";
    case PushKind::Test: return "test";
  }
  return "answer";
}

bool device_wants(const schema::DeviceChoices& choices, PushKind kind) {
  switch (kind) {
    case PushKind::Request: return choices.needs_me;
    case PushKind::Answer: return choices.answers;
    case PushKind::Failure: return choices.failures;
    case PushKind::Test: return true;
  }
  return false;
}

std::string short_line(std::string_view text) {
  const std::string clean = utf8_lossy(text);
  std::string out;
  bool space = false;
  for (char c : clean) {
    if (c == '\n' || c == '\r') {
      if (!out.empty()) break;  // the first line that says something
      continue;
    }
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // blanks, breaking UTF-8 letters.
    const bool blank = c == ' ' || c == '\t' || (static_cast<unsigned char>(c) < 0x20);
    if (blank) {
      // Remembered, not written, so blanks at either end vanish: "  Fix   the bug " gives "Fix the
      // bug".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  const std::string_view cut = utf8_prefix(out, kPushLineLimit);
  // Exactly 200 characters stay whole; 201 become 199 and the ellipsis.
  if (cut.size() == out.size()) return out;
  // Room for the ellipsis within the limit.
  return std::string(utf8_prefix(out, kPushLineLimit - 1)) + "\u2026";
}

std::string push_payload(const PushEvent& e) {
  nlohmann::ordered_json p;
  p["kind"] = push_kind_name(e.kind);
  p["conversation"] = e.conversation;
  p["message"] = e.message;
  if (e.kind == PushKind::Request) {
    p["request"] = e.request;
    p["requestKind"] = e.request_kind.empty() ? "tool" : e.request_kind;
  }
  p["computer"] = std::string(utf8_prefix(utf8_lossy(e.computer), 64));
  p["line"] = short_line(e.line);
  // Replacing bad UTF-8 keeps dump from throwing on the ids, which are taken over as they are.
  return p.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

const char* push_urgency(PushKind kind) { return kind == PushKind::Request ? "high" : "normal"; }

std::string push_topic(const PushEvent& e) {
  // The line breaks keep neighbouring ids apart: "a" with "bc" must not hash like "ab" with "c".
  const std::string named = e.kind == PushKind::Request ? "request\n" + e.conversation + "\n" + e.message + "\n" + e.request
                                                        : "conversation\n" + e.conversation;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty topic makes deliver_push leave the header out.
  if (EVP_Digest(named.data(), named.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  // 24 bytes are 192 bits, which is 32 letters of 6 bits with no padding.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), 24));  // 32 letters
}

}  // namespace farwick
