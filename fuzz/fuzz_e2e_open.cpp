// End-to-end encryption readers on any input: the string opened as a sealed text at a fixed place,
// read as a pairing offer record and opened, taken as a typed pairing code and as the replay
// guard's file. Each gives a value
// or an error of a known kind, never a crash; what they accept holds up.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/account_key.hpp"
#include "crypto/pairing_code.hpp"
#include "crypto/pairing_offer.hpp"
#include "crypto/ran_messages.hpp"
#include "crypto/sealed_text.hpp"
#include "platform/text.hpp"

namespace {

const farwick::AccountKeys& fixed_keys() {
  static const auto keys = farwick::account_keys_from(std::string(32, '\x2a')).value();
  return keys;
}

const std::string kSecret(16, '\x07');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using farwick::ErrorKind;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const farwick::TextPlace place{"uidFuzz", "conv-1", "-Ogbptg-abcdefghijkl", "text"};

  auto opened = farwick::open_text(fixed_keys(), place, text);
  if (opened) {
    if (!farwick::is_valid_utf8(*opened)) std::abort();
  } else {
    const auto k = opened.kind();
    if (k != ErrorKind::NotEncrypted && k != ErrorKind::Invalid && k != ErrorKind::NotAuthentic) std::abort();
    if ((k == ErrorKind::NotEncrypted) == farwick::is_sealed_text(text)) std::abort();
  }

  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_discarded()) {
    auto offer = farwick::read_pairing_offer(record);
    if (offer) {
      auto keys = farwick::open_pairing_offer(*offer, kSecret, "uidFuzz", 1);
      if (keys && keys->key_id != offer->key_id) std::abort();
      if (farwick::read_pairing_offer(farwick::pairing_offer_json(*offer)).value() != *offer) std::abort();
    } else if (offer.kind() != ErrorKind::Invalid) {
      std::abort();
    }
  }

  auto secret = farwick::parse_pairing_code(text);
  if (secret && farwick::parse_pairing_code(farwick::pairing_code(*secret)).value() != *secret) std::abort();

  auto ran = farwick::RanMessages::parse(text);
  if (ran) {
    auto again = farwick::RanMessages::parse(ran->file_text());
    if (!again || again->size() != ran->size() || again->floor_ms() != ran->floor_ms()) std::abort();
  } else if (ran.kind() != ErrorKind::Invalid) {
    std::abort();
  }
  return 0;
}
