// The user's branch of the realtime database, over its REST interface.
#pragma once

#include <string>
#include <string_view>

namespace farwick {

// Percent-encodes one path segment, so that a key holding '/', '?', '#', '%' or '&' can never
// change which node a request addresses. Database keys that are URL-safe pass unchanged.
std::string encode_path_segment(std::string_view segment);

// Percent-encodes a query value (the ID token), so it can never add or end a query parameter.
std::string encode_query_value(std::string_view value);

// {db_url}/sessions/{uid}{suffix}.json?auth={token}; `segments` are appended one by one, encoded.
class DbAddress {
 public:
  DbAddress(std::string db_url, std::string uid, std::string id_token)
      : base_(std::move(db_url) + "/sessions/" + encode_path_segment(uid)),
        auth_(".json?auth=" + encode_query_value(id_token)) {}

  std::string branch() const { return base_ + auth_; }
  std::string heartbeat() const { return base_ + "/_heartbeat" + auth_; }
  std::string messages(std::string_view conversation) const {
    return base_ + "/" + encode_path_segment(conversation) + "/messages" + auth_;
  }
  std::string message_status(std::string_view conversation, std::string_view message) const {
    return base_ + "/" + encode_path_segment(conversation) + "/messages/" + encode_path_segment(message) +
           "/status" + auth_;
  }

 private:
  std::string base_;
  std::string auth_;
};

}  // namespace farwick
