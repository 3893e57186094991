/*
 * Makes a QR code of a text with libqrencode and draws it as terminal characters or as SVG.
 * make_qr_code copies the modules into a QrCode, so the drawing functions need neither the library
 * nor its memory. Both drawings add the quiet zone themselves, as QrCode holds just the code's own
 * modules.
 */
#include "platform/qr_code.hpp"

#include <memory>

#include "platform/qrencode_loader.hpp"

namespace farwick {
namespace {

constexpr int kQuiet = 4;  // the quiet zone the standard asks for, in modules

// Dark, with everything outside the code light (the quiet zone).
bool dark_at(const QrCode& code, int x, int y) {
  return x >= 0 && y >= 0 && x < code.size && y < code.size && code.at(x, y);
}

}  // namespace

Result<QrCode> make_qr_code(std::string_view text) {
  auto lib = load_libqrencode();
  if (!lib) return lib.failure();
  const LibQrencode& qr = **lib;
  const std::string data(text);
  // The library allocated the code, so the library's own function frees it; unique_ptr does not
  // call it for a null result.
  std::unique_ptr<QRcode, decltype(qr.free)> q(
      qr.encode_data(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                     QR_ECLEVEL_M),
      qr.free);
  if (!q) return Error{"The link is too long for a QR code", ErrorKind::Failed};
  QrCode out;
  out.size = q->width;
  out.dark.resize(static_cast<std::size_t>(q->width) * q->width);
  // Bit 0 of a byte is the module's colour; the other bits say which part of the code it belongs
  // to.
  for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (q->data[i] & 1) != 0;
  return out;
}

std::string qr_terminal_text(const QrCode& code, bool ansi_colours) {
  std::string out;
  // A side of 21 gives 29 rows with the quiet zone, so y runs from -4 to 24 in 15 lines. The last
  // line's lower half lies past the edge, where dark_at answers light.
  for (int y = -kQuiet; y < code.size + kQuiet; y += 2) {
    if (ansi_colours) out += "\x1b[30;107m";
    for (int x = -kQuiet; x < code.size + kQuiet; ++x) {
      const bool top = dark_at(code, x, y);
      const bool bottom = dark_at(code, x, y + 1);
      out += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
    }
    if (ansi_colours) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

std::string qr_svg(const QrCode& code) {
  const std::string side = std::to_string(code.size + 2 * kQuiet);
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side +
                    "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size; ++x) {
      if (!code.at(x, y)) continue;
      // A run of dark modules in a row is one rectangle.
      int run = 1;
      while (x + run < code.size && code.at(x + run, y)) ++run;
      // Seven dark modules from x 0 in row 0 give M4 4h7v1h-7z.
      out += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) + "h" + std::to_string(run) +
             "v1h-" + std::to_string(run) + "z";
      x += run - 1;
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace farwick
