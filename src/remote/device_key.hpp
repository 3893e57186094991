// This device's copy of the account key: e2e-key.json in the settings folder, the same file a
// computer keeps (`farwick-remote pair` writes it). Used only when it was kept for the
// signed-in account; every command then reads and writes texts through the one BranchTexts.
#pragma once

#include <filesystem>
#include <string>

#include "crypto/branch_texts.hpp"

namespace farwick::remote {

struct DeviceKey {
  BranchTexts texts;           // sealing when the file holds this account's key
  std::string unusable;        // why a key file that is there cannot be used; empty otherwise
  bool other_account = false;  // the file holds the key of another account
};

DeviceKey load_device_key(const std::filesystem::path& folder, const std::string& uid);

}  // namespace farwick::remote
