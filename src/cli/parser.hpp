// The parser behind Execute, with the call of the handler left to the caller
// so that tests can see what a command line resolves to.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/tree.hpp"

namespace vaulton::cli {

using Dispatch = std::function<void(Handler, const Command&, const Args&)>;

// Parses `args` (without the program name) and, when they name a command
// with a handler, passes it with its flags and positional arguments to
// `dispatch`. Help, version, completion and parser errors are written as
// Execute writes them. Gives the exit status.
int ExecuteArgs(const std::vector<std::string>& args, const Dispatch& dispatch);

}  // namespace vaulton::cli
