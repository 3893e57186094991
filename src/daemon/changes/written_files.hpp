// What a run outside a git work tree changed: the files its CLI's file tools wrote, as the stream
// named them, with their sizes now. Nothing is compared, so there are no line counts and no diff.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/branch_schema.hpp"

namespace farwick {

// Each named path once, in path order: inside `folder` relative to it (as the person knows the
// project's files), elsewhere absolute, so that a file outside the project is never mistaken for
// one of it. A file that is there now is "modified" with its size; one that is gone is "deleted"
// with size -1 (written, then removed by the run); anything but a file is left out. At most `limit`
// are listed, the rest counted in `more`.
schema::RunChangesRecord written_files_record(const std::vector<std::string>& named, const std::string& folder,
                                              std::size_t limit);

}  // namespace farwick
