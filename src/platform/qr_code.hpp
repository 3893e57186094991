// QR codes (libqrencode, loaded on first use: platform/qrencode_loader.hpp) and two ways of
// drawing one: Unicode blocks for a terminal, SVG for a page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace farwick {

struct QrCode {
  int size = 0;                 // modules per side, without the quiet zone
  std::vector<bool> dark;       // size * size, row by row

  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// The text in byte mode at error correction level M, the smallest version that holds it. Failed
// when it is too long for any version, Io when libqrencode is not installed.
Result<QrCode> make_qr_code(std::string_view text);

// Two rows of modules per line with the half blocks ▀ ▄ █, inked where modules are dark, with the
// four-module quiet zone around. With `ansi_colours` every line is drawn black on white, so the
// code reads on a dark terminal too (scanners want dark modules on light).
std::string qr_terminal_text(const QrCode& code, bool ansi_colours);

// A square SVG, one unit per module, black on white with the quiet zone.
std::string qr_svg(const QrCode& code);

}  // namespace farwick
