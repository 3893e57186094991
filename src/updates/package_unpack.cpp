#include "updates/package_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <vector>

namespace farwick {
namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool has_dotdot(std::string_view path) {
  for (auto part : components(path))
    if (part == "..") return true;
  return false;
}

// ".." may only lead the target and may climb at most to the folder itself. A ".." after a name
// could climb out through a symlink (a -> ".", "a/a/.." is the folder's parent), so it is refused.
bool symlink_stays_inside(std::string_view entry_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const std::size_t depth = components(entry_path).size() - 1;
  std::size_t climbs = 0;
  bool named = false;
  for (auto part : components(target)) {
    if (part == "..") {
      if (named) return false;
      ++climbs;
    } else {
      named = true;
    }
  }
  return climbs <= depth;
}

std::string archive_text(archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return s ? s : fallback;
}

}  // namespace

Result<bool> unpack_package(std::string_view data, const std::filesystem::path& folder, std::uint64_t max_unpacked) {
  ReadArchive in(archive_read_new(), &archive_read_free);
  WriteArchive out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return Error{"out of memory"};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // The folder's own path is absolute, so absolute paths are refused by the checks below instead.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK)
    return Error{"not a gzip-compressed tar archive: " + archive_text(in.get(), "unreadable")};

  const std::string base = folder.string() + "/";
  std::uint64_t written = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Error{"not a gzip-compressed tar archive: " + archive_text(in.get(), "unreadable")};

    const char* raw_path = archive_entry_pathname(entry);
    const std::string path = raw_path ? raw_path : "";
    if (path.empty() || path.front() == '/') return Error{"archive entry with an absolute path: " + path};
    if (has_dotdot(path)) return Error{"archive entry with a \"..\" component: " + path};
    if (components(path).empty()) continue;  // "./", the archive's own top folder

    const char* raw_link = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (raw_link) {
      const std::string link = raw_link;
      if (link.empty() || link.front() == '/' || has_dotdot(link) || components(link).empty())
        return Error{"archive entry links outside the package: " + path + " => " + link};
      archive_entry_set_hardlink(entry, (base + link).c_str());
    } else if (type == AE_IFLNK) {
      const char* raw_target = archive_entry_symlink(entry);
      const std::string target = raw_target ? raw_target : "";
      if (!symlink_stays_inside(path, target))
        return Error{"archive entry links outside the package: " + path + " -> " + target};
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Error{"archive entry is not a file, folder or link: " + path};
    }

    archive_entry_set_pathname(entry, (base + path).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return Error{"could not unpack " + path + ": " + archive_text(out.get(), "write failed")};
    if (!raw_link && type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        written += size;
        if (written > max_unpacked) return Error{"the package unpacks to more than its size bound"};
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return Error{"could not unpack " + path + ": " + archive_text(out.get(), "write failed")};
      }
      if (r != ARCHIVE_EOF) return Error{"could not unpack " + path + ": " + archive_text(in.get(), "read failed")};
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return Error{"could not unpack " + path + ": " + archive_text(out.get(), "write failed")};
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return Error{"could not unpack: " + archive_text(out.get(), "write failed")};
  return true;
}

}  // namespace farwick
