#include "updates/libarchive_loader.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace farwick {
namespace {

// libarchive's soname since 3.0 (Debian's libarchive13).
constexpr const char* kLibArchive = "libarchive.so.13";
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000);

template <class F>
bool find(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

Result<const LibArchive*> load_once() {
  void* lib = ::dlopen(kLibArchive, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return Error{std::string("libarchive could not be loaded (") + (why ? why : kLibArchive) + ")", ErrorKind::Io};
  }
  static LibArchive la{};
  const bool all = find(lib, "archive_read_new", la.read_new) && find(lib, "archive_read_free", la.read_free) &&
                   find(lib, "archive_read_support_filter_gzip", la.read_support_filter_gzip) &&
                   find(lib, "archive_read_support_format_tar", la.read_support_format_tar) &&
                   find(lib, "archive_read_open_memory", la.read_open_memory) &&
                   find(lib, "archive_read_next_header", la.read_next_header) &&
                   find(lib, "archive_read_data_block", la.read_data_block) &&
                   find(lib, "archive_write_disk_new", la.write_disk_new) &&
                   find(lib, "archive_write_disk_set_options", la.write_disk_set_options) &&
                   find(lib, "archive_write_free", la.write_free) &&
                   find(lib, "archive_write_header", la.write_header) &&
                   find(lib, "archive_write_data_block", la.write_data_block) &&
                   find(lib, "archive_write_finish_entry", la.write_finish_entry) &&
                   find(lib, "archive_write_close", la.write_close) &&
                   find(lib, "archive_error_string", la.error_string) &&
                   find(lib, "archive_entry_pathname", la.entry_pathname) &&
                   find(lib, "archive_entry_set_pathname", la.entry_set_pathname) &&
                   find(lib, "archive_entry_hardlink", la.entry_hardlink) &&
                   find(lib, "archive_entry_set_hardlink", la.entry_set_hardlink) &&
                   find(lib, "archive_entry_symlink", la.entry_symlink) &&
                   find(lib, "archive_entry_filetype", la.entry_filetype);
  if (!all) return Error{std::string("the installed ") + kLibArchive + " lacks a function this program calls"};
  return &la;
}

}  // namespace

Result<const LibArchive*> load_libarchive() {
  static std::once_flag once;
  static Result<const LibArchive*> loaded{Error{"not loaded"}};
  std::call_once(once, [] { loaded = load_once(); });
  return loaded;
}

}  // namespace farwick
