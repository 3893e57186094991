#include "daemon/progress_chunk_write.hpp"

#include <nlohmann/json.hpp>

#include "platform/branch_schema.hpp"

namespace farwick {

std::string progress_chunk_body(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Task<Result<HttpResponse>> write_progress_chunk(BranchClient& db, std::string conversation, std::string message,
                                                std::uint64_t n, std::string text) {
  std::string body = progress_chunk_body(text);
  DbPath path = schema::progress_chunk(std::move(conversation), std::move(message), n);
  auto sent = co_await db.put(std::move(path), std::move(body));
  co_return sent;
}

}  // namespace farwick
