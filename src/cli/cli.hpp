// The command-line front end's public face: the entry point hands it the
// build's version strings and the process arguments.
#pragma once

#include <string>

namespace vaulton::cli {

// Stores the three build-time strings for the version command and the root's
// version flag.
void SetVersion(const std::string& version, const std::string& commit, const std::string& date);

// Parses and runs one command; returns the process exit status (handlers
// that fail end the process themselves).
int Execute(int argc, char** argv);

}  // namespace vaulton::cli
