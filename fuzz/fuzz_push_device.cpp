// The device records notifications are sent by, on any input: the input as a _devices node (each
// entry read as a device), as one device record, and put as the subscription text of a record, read
// with and without the account key. Each gives a device or an error of a known kind, never a
// crash; a device read holds up: a P-256 point, a 16-byte secret and an endpoint that may be sent to.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/account_key.hpp"
#include "crypto/branch_texts.hpp"
#include "crypto/p256_key.hpp"
#include "crypto/vapid.hpp"
#include "daemon/notify/push_devices.hpp"
#include "platform/branch_schema.hpp"
#include "platform/text.hpp"

namespace {

using farwick::BranchTexts;
using farwick::PushDevice;

const BranchTexts& with_key() {
  static const BranchTexts texts(
      "uidFuzz", std::make_shared<const farwick::AccountKeys>(farwick::account_keys_from(std::string(32, '\x2a')).value()));
  return texts;
}

void holds_up(const PushDevice& d) {
  if (d.ua_public.size() != 65 || d.auth.size() != 16) std::abort();
  if (!farwick::P256Key::from_public(d.ua_public)) std::abort();
  const std::string origin = farwick::endpoint_origin(d.endpoint);
  if (origin.empty() || d.endpoint.rfind(origin, 0) != 0) std::abort();
  if (farwick::endpoint_for_log(d.endpoint).find('/', 8) != std::string::npos) std::abort();  // no path in logs
}

void check(const farwick::Result<PushDevice>& d) {
  if (d) holds_up(*d);
  else if (d.kind() != farwick::ErrorKind::Invalid && d.kind() != farwick::ErrorKind::NotAuthentic &&
           d.kind() != farwick::ErrorKind::NotEncrypted) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const BranchTexts without;
  for (const BranchTexts* texts : {&without, &with_key()}) {
    for (auto& d : farwick::read_push_devices(input, *texts)) holds_up(d);
    const auto doc = nlohmann::json::parse(farwick::utf8_lossy(input), nullptr, false);
    if (!doc.is_discarded()) check(farwick::read_push_device("dev-1", doc, *texts));
    const auto record = farwick::schema::device_record("phone", {}, farwick::utf8_lossy(input));
    check(farwick::read_push_device("dev-1", nlohmann::json::parse(record.dump()), *texts));
  }
  return 0;
}
