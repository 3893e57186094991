// Addresses in the user's branch /sessions/{uid} of the realtime database, over its REST
// interface. BranchClient builds every address here; the names below the branch are in
// branch_schema.hpp.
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

  // Any node below the branch; `query` ("shallow=true") is appended as it is.
  std::string node(const std::vector<std::string_view>& segments, std::string_view query = {}) const;

 private:
  std::string base_;
  std::string auth_;
};

}  // namespace farwick
