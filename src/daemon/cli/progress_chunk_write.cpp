/*
 * Writes a running prompt's progress to the database: numbered chunks by PUT, and a record of step
 * and text by PATCH. Both make the text valid UTF-8, seal it for its own field, and only then send
 * it, so a failed seal returns before any request is made.
 */
#include "daemon/cli/progress_chunk_write.hpp"

#include <nlohmann/json.hpp>

#include "platform/branch_schema.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;

// Invalid UTF-8 becomes U+FFFD; the default handler would throw instead.
std::string dump(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

std::string progress_chunk_body(std::string_view text) { return dump(ojson(std::string(text))); }

Task<Result<HttpResponse>> write_progress_chunk(BranchClient& db, const BranchTexts& texts, std::string conversation,
                                                std::string message, std::uint64_t n, std::string text) {
  auto sealed = texts.seal(conversation, message, text_field::progress_chunk(schema::progress_chunk_key(n)),
                           utf8_lossy(text));
  if (!sealed) co_return sealed.failure();
  std::string body = progress_chunk_body(*sealed);
  // The ids are moved only here, after seal has used them.
  DbPath path = schema::progress_chunk(std::move(conversation), std::move(message), n);
  auto sent = co_await db.put(std::move(path), std::move(body));
  co_return sent;
}

Task<Result<HttpResponse>> write_progress_summary(BranchClient& db, const BranchTexts& texts,
                                                  std::string conversation, std::string message,
                                                  std::optional<std::string> text, std::string step) {
  auto sealed_step = texts.seal(conversation, message, text_field::kProgressStep, utf8_lossy(step));
  if (!sealed_step) co_return sealed_step.failure();
  std::string sealed_text;
  if (text) {
    auto sealed = texts.seal(conversation, message, text_field::kProgressText, utf8_lossy(*text));
    if (!sealed) co_return sealed.failure();
    sealed_text = std::move(*sealed);
  }
  ojson record = schema::progress_record(sealed_text, *sealed_step);
  // The record was built with an empty text. Erasing the key keeps the PATCH from overwriting the
  // text written earlier with that empty one.
  if (!text) record.erase(schema::kProgressText);
  std::string body = dump(record);
  DbPath address = schema::message_field(std::move(conversation), std::move(message), schema::kProgress);
  auto sent = co_await db.patch(std::move(address), std::move(body));
  co_return sent;
}

}  // namespace farwick
