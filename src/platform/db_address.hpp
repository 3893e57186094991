// Addresses in the user's branch /sessions/{uid} of the realtime database, over its REST
// interface. The daemon and the remote client build every address here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace farwick {

// {db_url}/sessions/{uid}/{segment}….json?auth={token}[&query]: the uid and every segment are
// encoded one by one, the token as a query value, so no key or token can change the address.
class DbAddress {
 public:
  DbAddress(std::string_view db_url, std::string_view uid, std::string_view id_token);

  std::string branch() const { return node({}); }
  std::string heartbeat() const { return node({"_heartbeat"}); }
  std::string messages(std::string_view conversation) const { return node({conversation, "messages"}); }
  std::string message_status(std::string_view conversation, std::string_view message) const {
    return node({conversation, "messages", message, "status"});
  }
  std::string message(std::string_view conversation, std::string_view message) const {
    return node({conversation, "messages", message});
  }

  // Any node below the branch; `query` ("shallow=true") is appended as it is.
  std::string node(const std::vector<std::string_view>& segments, std::string_view query = {}) const;

 private:
  std::string base_;
  std::string auth_;
};

}  // namespace farwick
