// Turns file arguments and glob patterns into one ordered, de-duplicated
// list of regular files, with a warning per skipped argument or match.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/app/command.hpp"
#include "fileglob/fileglob.hpp"
#include "job/job.hpp"
#include "job/run.hpp"

namespace vaulton::cli {

// An argument holding "*", "?" or "[" is a pattern. One that is not a valid
// pattern (malformed, or climbing out through "..") is the file it names
// where something of that name exists; otherwise that argument alone fails,
// with the warning "invalid pattern "…": …", and the others are collected.
[[nodiscard]] Result<fileglob::ExpandResult> collectFiles(const Args& args);

// The inputs of a batch: the files to work on, a warning for each argument
// or match left out, and how many of those were named on the command line
// (not matched by a pattern), invalid patterns included: each of them counts
// as a failed file.
struct Inputs {
  // Each opened once by the collection (see job::Named).
  std::vector<job::Named> Files;
  // The size of each file as the collection found it (for the progress
  // display only: the modes take the file's status from its descriptor).
  std::vector<uint64_t> Sizes;
  std::vector<std::string> Warnings;
  size_t Refused = 0;
};

// collectFiles that never takes the run's keyfile: a keyfile matched by a
// pattern is left out with a warning naming it; one named on the command
// line is refused with that warning.
[[nodiscard]] Result<Inputs> CollectInputs(const Args& args, const job::Keyfile& keyfile);

// The one file a command names (reveal, list), opened once; the command
// reads that descriptor. Refused, before any key material is asked for, as
// "Failed to access file: …", "<file>: symbolic link (resolve it first)" or
// "<file>: not a regular file".
job::Named OneFile(const std::string& file);

}  // namespace vaulton::cli
