// The parser behind Execute, with the call of the handler left to the caller
// so that tests can see what a command line resolves to.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/app/tree.hpp"

namespace vaulton::cli {

// A command line resolved to a command with a handler: the command, its path
// ("vaulton string encrypt"), its options as its handler takes them, and the
// positional arguments.
struct Invocation {
  const CommandSpec* command = nullptr;
  std::string path;
  AnyOptions options;
  Args args;

  void Run() const { command->handler.run(options, args); }
};

using Dispatch = std::function<void(const Invocation&)>;

// Parses `args` (without the program name) and, when they name a command
// with a handler, passes it with its flags and positional arguments to
// `dispatch`. Help, version, completion and parser errors are written as
// Execute writes them. Gives the exit status.
int ExecuteArgs(const std::vector<std::string>& args, const Dispatch& dispatch);

}  // namespace vaulton::cli
