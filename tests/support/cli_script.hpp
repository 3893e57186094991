// For stand-in CLIs written as shell scripts: the prompt comes on standard input, as claude gets
// it (one stream-json user message line, or plain text).
#pragma once

#include <string>

namespace farwick::testing {

// A shell line that sets $last to the prompt, byte for byte (trailing line breaks included).
inline const std::string kReadPrompt =
    "last=$(python3 '" FARWICK_SOURCE_DIR "/tests/support/stdin_prompt.py'; echo x); last=${last%x}\n";

}  // namespace farwick::testing
