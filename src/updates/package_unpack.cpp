/*
 * Unpacks a gzip-compressed tar from memory into a folder, one entry at a time. Each entry's path,
 * type and link target are checked before anything is written for it, then the path is placed
 * under the folder and libarchive's disk writer creates it. The first failure ends the run and
 * leaves earlier entries on disk, so the caller has to discard the folder. Both archive handles
 * are freed on every return.
 */
#include "updates/package_unpack.hpp"

#include <memory>
#include <string>
#include <vector>

#include "updates/libarchive_loader.hpp"

namespace farwick {
namespace {

using ReadArchive = std::unique_ptr<archive, decltype(LibArchive::read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(LibArchive::write_free)>;

// Drops empty and "." parts but keeps "..": "./a//b/" gives "a" and "b". The views point into
// `path`.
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

// Compares whole components, so a name such as "a..b" passes.
bool has_dotdot(std::string_view path) {
  for (auto part : components(path))
    if (part == "..") return true;
  return false;
}

// ".." may only lead the target and may climb at most to the folder itself. A ".." after a name
// could climb out through a symlink (a -> ".", "a/a/.." is the folder's parent), so it is refused.
bool symlink_stays_inside(std::string_view entry_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // The entry needs at least one component, or the subtraction wraps; the caller skips such
  // entries first. For "lib/x/link" the depth is 2, so "../../y" is accepted and "../../../y"
  // refused.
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

std::string archive_text(const LibArchive& la, archive* a, const char* fallback) {
  const char* s = la.error_string(a);
  return s ? s : fallback;
}

}  // namespace

Result<bool> unpack_package(std::string_view data, const std::filesystem::path& folder, std::uint64_t max_unpacked) {
  auto loaded = load_libarchive();
  if (!loaded) return Error{loaded.failure()};
  const LibArchive& la = *loaded.value();
  ReadArchive in(la.read_new(), la.read_free);
  WriteArchive out(la.write_disk_new(), la.write_free);
  if (!in || !out) return Error{"out of memory"};
  la.read_support_filter_gzip(in.get());
  la.read_support_format_tar(in.get());
  // The folder's own path is absolute, so absolute paths are refused by the checks below instead.
  la.write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (la.read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK)
    return Error{"not a gzip-compressed tar archive: " + archive_text(la, in.get(), "unreadable")};

  const std::string base = folder.string() + "/";
  // Runs across all entries, so many small files meet the same bound as one large file.
  std::uint64_t written = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int r = la.read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Error{"not a gzip-compressed tar archive: " + archive_text(la, in.get(), "unreadable")};

    // A null name becomes empty and is refused with the absolute paths.
    const char* raw_path = la.entry_pathname(entry);
    const std::string path = raw_path ? raw_path : "";
    if (path.empty() || path.front() == '/') return Error{"archive entry with an absolute path: " + path};
    if (has_dotdot(path)) return Error{"archive entry with a \"..\" component: " + path};
    if (components(path).empty()) continue;  // "./", the archive's own top folder

    const char* raw_link = la.entry_hardlink(entry);
    const auto type = la.entry_filetype(entry);
    if (raw_link) {
      const std::string link = raw_link;
      if (link.empty() || link.front() == '/' || has_dotdot(link) || components(link).empty())
        return Error{"archive entry links outside the package: " + path + " => " + link};
      // A hard link names its target from the top of the archive, so it needs the folder in front.
      // A symlink's target is relative to the link's own place and stays as it is.
      la.entry_set_hardlink(entry, (base + link).c_str());
    } else if (type == AE_IFLNK) {
      const char* raw_target = la.entry_symlink(entry);
      const std::string target = raw_target ? raw_target : "";
      if (!symlink_stays_inside(path, target))
        return Error{"archive entry links outside the package: " + path + " -> " + target};
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Error{"archive entry is not a file, folder or link: " + path};
    }

    la.entry_set_pathname(entry, (base + path).c_str());
    if (la.write_header(out.get(), entry) != ARCHIVE_OK)
      return Error{"could not unpack " + path + ": " + archive_text(la, out.get(), "write failed")};
    if (!raw_link && type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      // The end of an entry's data also arrives as ARCHIVE_EOF, so any other code after the loop
      // is a read error.
      while ((r = la.read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        written += size;
        // Tested before the block is written: with a bound of 100 and 90 bytes written, a block of
        // 20 is refused and stays off the disk. Exactly 100 passes.
        if (written > max_unpacked) return Error{"the package unpacks to more than its size bound"};
        if (la.write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return Error{"could not unpack " + path + ": " + archive_text(la, out.get(), "write failed")};
      }
      if (r != ARCHIVE_EOF) return Error{"could not unpack " + path + ": " + archive_text(la, in.get(), "read failed")};
    }
    if (la.write_finish_entry(out.get()) != ARCHIVE_OK)
      return Error{"could not unpack " + path + ": " + archive_text(la, out.get(), "write failed")};
  }
  // Closed explicitly because libarchive leaves some work, such as folder times and modes, until
  // the close, and the handle's deleter would drop an error from it.
  if (la.write_close(out.get()) != ARCHIVE_OK)
    return Error{"could not unpack: " + archive_text(la, out.get(), "write failed")};
  return true;
}

}  // namespace farwick
