/*
 * Opens libqrencode at run time and finds the functions in LibQrencode by name. The first call
 * does the work, and threads calling at the same time wait for it. The result is kept, a failure
 * included, so later calls do not try again.
 */
#include "platform/qrencode_loader.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace farwick {
namespace {

// libqrencode's soname since 4.0 (Debian's libqrencode4).
constexpr const char* kLibQrencode = "libqrencode.so.4";

template <class F>
bool find(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

Result<const LibQrencode*> load_once() {
  void* lib = ::dlopen(kLibQrencode, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return Error{std::string("libqrencode could not be loaded (") + (why ? why : kLibQrencode) + ")", ErrorKind::Io};
  }
  static LibQrencode lq{};
  if (!find(lib, "QRcode_encodeData", lq.encode_data) || !find(lib, "QRcode_free", lq.free)) {
    return Error{std::string("the installed ") + kLibQrencode + " lacks a function this program calls"};
  }
  // The table is static and the library is not closed, so the pointer and the functions in it stay
  // valid while the program runs.
  return &lq;
}

}  // namespace

Result<const LibQrencode*> load_libqrencode() {
  static std::once_flag once;
  static Result<const LibQrencode*> loaded{Error{"not loaded"}};
  std::call_once(once, [] { loaded = load_once(); });
  return loaded;
}

}  // namespace farwick
