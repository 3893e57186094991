// Checks minisign signatures (both the legacy "Ed" and the prehashed "ED" kind) with OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

// `public_key_file`: the text of a minisign public key file ("untrusted comment:" line, key line);
// `signature_file`: the text of a .minisig file. Gives the signature's trusted comment when the
// signature was made by that key over `data` and its trusted comment is intact.
Result<std::string> verify_minisign(std::string_view data, std::string_view public_key_file,
                                    std::string_view signature_file);

}  // namespace farwick
