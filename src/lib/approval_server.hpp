// `farwick approval-server --socket PATH --run ID`: the approval server the CLI starts for a run
// in ask mode (through --mcp-config). It speaks the Model Context Protocol with the CLI on
// stdin/stdout and passes each permission question to the relay's broker on PATH; when the relay
// is gone or the connection closes without an answer, the answer is a denial.
#pragma once

#include <string>
#include <vector>

namespace farwick {

// The whole process; `argv` as main got it. Returns the exit status.
int run_approval_server(const std::vector<std::string>& argv);

}  // namespace farwick
