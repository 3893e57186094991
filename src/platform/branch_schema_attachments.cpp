// The attachment records and the presence features of branch_schema.hpp.
#include <nlohmann/json.hpp>

#include "platform/branch_schema.hpp"

namespace farwick::schema {
namespace {

// Left-pads with zeros and never cuts: 7 at width 3 gives "007", while 1234 stays "1234".
std::string padded(std::uint64_t n, std::size_t width) {
  std::string digits = std::to_string(n);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

bool lower_hex(const std::string& s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Negative integers pass through here, while negative doubles are refused, so callers that need a
// sign limit test it themselves.
std::optional<std::int64_t> whole(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Anything above INT64_MAX would come out of the cast below as a negative number.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // JavaScript writes every number as a double: 3.0 is 3.
    if (d >= 0 && d <= 9007199254740992.0 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      // The range was tested before the cast in the condition, because converting a double that
      // does not fit is undefined. 2.5 casts to 2, compares unequal and is refused.
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string attachment_key(int n) {
  std::string key("a");
  key.append(std::to_string(n));
  return key;
}

// Keys sort as text in numeric order only up to c999: "c1000" comes before "c101".
std::string attachment_chunk_key(std::uint64_t n) {
  std::string key("c");
  key.append(padded(n, 3));
  return key;
}

std::string attachment_meta_text(const AttachmentMeta& meta) {
  nlohmann::ordered_json out;
  out[kMetaName] = meta.name;
  out[kMetaType] = meta.type;
  out[kMetaSize] = meta.size;
  out[kMetaSha256] = meta.sha256;
  out[kMetaChunks] = meta.chunks;
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All five fields must be present and well-formed, or the whole record is refused; extra keys are
// ignored.
std::optional<AttachmentMeta> read_attachment_meta(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the next test.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const auto* name = field(kMetaName);
  const auto* type = field(kMetaType);
  const auto* size = field(kMetaSize);
  const auto* sha = field(kMetaSha256);
  const auto* chunks = field(kMetaChunks);
  if (!name || !name->is_string() || !type || !type->is_string() || !size || !sha || !sha->is_string() || !chunks) {
    return std::nullopt;
  }
  const auto bytes = whole(*size);
  const auto pieces = whole(*chunks);
  // A size of 0 is accepted, but a chunk count of 0 is not.
  if (!bytes || *bytes < 0 || !pieces || *pieces < 1) return std::nullopt;
  AttachmentMeta meta{name->get<std::string>(), type->get<std::string>(), *bytes, sha->get<std::string>(), *pieces};
  if (!lower_hex(meta.sha256, 64)) return std::nullopt;
  return meta;
}

nlohmann::ordered_json presence_features() {
  nlohmann::ordered_json out;
  out[kFeatureAttachments] = true;
  out[kFeatureChanges] = true;
  return out;
}

Features read_features(const nlohmann::json& presence) {
  Features out;
  if (!presence.is_object()) return out;
  auto it = presence.find(kFeatures);
  if (it == presence.end() || !it->is_object()) return out;
  // Only a JSON true counts: a missing key, 1 or "true" all read as false.
  auto flag = [&](const char* key) {
    auto f = it->find(key);
    return f != it->end() && f->is_boolean() && f->get<bool>();
  };
  out.attachments = flag(kFeatureAttachments);
  out.changes = flag(kFeatureChanges);
  return out;
}

}  // namespace farwick::schema
