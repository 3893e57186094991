/*
 * Loads the account key kept on this device and turns it into a BranchTexts, but only for the
 * account that is signed in.
 */
#include "remote/device_key.hpp"

#include <memory>

#include "crypto/account_key_file.hpp"

namespace farwick::remote {

DeviceKey load_device_key(const std::filesystem::path& folder, const std::string& uid) {
  DeviceKey out;
  auto loaded = load_account_key(folder);
  if (!loaded) {
    out.unusable = loaded.error();
    return out;
  }
  // No error and no key: the default DeviceKey goes back with neither flag set.
  if (!loaded.value()) return out;
  if (loaded.value()->uid != uid) {
    out.other_account = true;
    return out;
  }
  out.texts = BranchTexts(uid, std::make_shared<const AccountKeys>(std::move(loaded.value()->keys)));
  return out;
}

}  // namespace farwick::remote
