// One key pair's public key and two signatures (prehashed "ED" and legacy "Ed") of one message,
// made with the minisign tool; the fuzz targets vary one side and keep the other valid.
#pragma once

#include <string_view>

namespace fuzz {

inline constexpr std::string_view kMessage = "farwick fuzz message";
inline constexpr std::string_view kTrustedComment = "fuzz trusted comment";

inline constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key FFF77F342D0D3089\n"
    "RWSJMA0tNH/3/2F1c5Aq0Eg4Oq0BkWiSyoObLvs0BO6MZ4xAyBVDlsKM\n";

inline constexpr std::string_view kSignaturePrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUSJMA0tNH/3/zkPmGHEhlJw4Ym7g4UJOuIxJhdvC07gTJiHUXc04J6Ettloquc1y48KFzwcKunK0V00QGM6MJjACiAPuu1ZEwo=\n"
    "trusted comment: fuzz trusted comment\n"
    "y7K+mKJyJ6qrdUyspuiusToB8pEyFmxT+gQAwYqYrafH9KyY0R/yTHMBoEqITUJllQbxZqcFESDn1vO80kJJBg==\n";

inline constexpr std::string_view kSignatureLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWSJMA0tNH/3/+zuGHOmgem8+4ai7CZt24+KZ8ECv2xJWvgJcA5u6g8guH40K5yhfzJEqdlvC7BANHm4sQc4VZuCu81Gygy09wM=\n"
    "trusted comment: fuzz trusted comment\n"
    "GdcCVCwSyuMqpFQN4gkkTjZ6+DZrxSv7ECy87ckn7JthS4T+CiZGrfcFqliMivGiU7AbwzWuToa9Bjxpm3mJDA==\n";

}  // namespace fuzz
