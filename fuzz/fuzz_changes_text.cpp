// An answer's changes text as the phone and farwick-remote read it from the branch, on any input:
// it reads as a record or as nothing, never a crash; a record read is written back as a text that
// reads as the same record (one round makes it settle), and always sums up in a line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/branch_schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace s = farwick::schema;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto read = s::read_changes(input);
  if (!read) return 0;
  const std::string once = s::changes_text(*read);
  const auto again = s::read_changes(once);
  if (!again || s::changes_text(*again) != once) std::abort();
  if (s::changes_summary(*read).empty()) std::abort();
  for (const auto& f : read->files) {
    if (f.path.empty()) std::abort();
  }
  return 0;
}
