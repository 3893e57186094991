// libqrencode, loaded the first time a QR code is made (the phone's set-up link: `farwick
// phone-link`, pairing, the set-up dialogue). Linked at start it would be mapped into every run
// of the relay for a command that runs about once a month.
#pragma once

#include <qrencode.h>

#include "platform/result.hpp"

namespace farwick {

// The library's functions this program calls.
struct LibQrencode {
  decltype(&::QRcode_encodeData) encode_data;
  decltype(&::QRcode_free) free;
};

// Loads the library once (it stays loaded); the error says when it is not installed.
Result<const LibQrencode*> load_libqrencode();

}  // namespace farwick
