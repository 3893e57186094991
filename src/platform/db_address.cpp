/*
 * Builds the REST addresses of one user's branch: the constructor encodes the fixed parts once,
 * and node() sets the encoded segments between them.
 */
#include "platform/db_address.hpp"

#include "platform/branch_schema.hpp"
#include "platform/url_encode.hpp"

namespace farwick {

DbAddress::DbAddress(std::string_view db_url, std::string_view uid, std::string_view id_token) {
  base_.append(db_url).append("/").append(schema::kSessions).append("/").append(encode_path_segment(uid));
  auth_.append(".json?auth=").append(percent_encode(id_token));
}

std::string DbAddress::node(const std::vector<std::string_view>& segments, std::string_view query) const {
  std::string url = base_;
  for (auto s : segments) url.append("/").append(encode_path_segment(s));
  url.append(auth_);
  // auth_ has already opened the query with "?", so further parameters join with "&".
  if (!query.empty()) url.append("&").append(query);
  return url;
}

}  // namespace farwick
