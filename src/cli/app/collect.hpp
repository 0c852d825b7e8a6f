// Turns file arguments and glob patterns into one ordered, de-duplicated
// list of regular files, with a warning per skipped argument or match.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/app/command.hpp"
#include "fileglob/fileglob.hpp"
#include "job/job.hpp"
#include "job/run.hpp"

namespace vaulton::cli {

// The regular files the arguments name or match, each once; the named files
// refused are among the warnings, in their place. An argument holding "*",
// "?" or "[" is a pattern. One that is not a valid pattern (malformed, or
// climbing out through "..") is the file it names where something of that
// name exists; otherwise that argument alone is refused ("invalid pattern
// "…": …"), and the others are collected.
[[nodiscard]] Result<fileglob::ExpandResult> collectFiles(const Args& args);

// A file named on the command line (not matched by a pattern), or an invalid
// pattern naming nothing, that cannot be used: it counts as a failed file,
// and its result line is an error ("missing.txt: no such file or
// directory", "dir: skipped (not a regular file)"), in its place among the
// batch's results.
struct Refusal {
  size_t before = 0;  // how many of the files to work on come before it
  std::string message;
};

// The inputs of a batch: the files to work on, a warning for each match of
// a pattern left out, and the named files refused.
struct Inputs {
  // Each opened once by the collection (see job::Named).
  std::vector<job::Named> Files;
  // The size of each file as the collection found it (for the progress
  // display only: the modes take the file's status from its descriptor).
  std::vector<uint64_t> Sizes;
  std::vector<std::string> Warnings;
  std::vector<Refusal> Refused;
};

// collectFiles that never takes the run's keyfile: a keyfile matched by a
// pattern is left out with a warning naming it; one named on the command
// line is refused. `folderHint`, when given, follows the refusal of a named
// folder ("dir: skipped (not a regular file) (<hint>)").
[[nodiscard]] Result<Inputs> CollectInputs(const Args& args, const job::Keyfile& keyfile,
                                           std::string_view folderHint = {});

// The one file a command names (reveal, list), opened once; the command
// reads that descriptor. Refused, before any key material is asked for, as
// "Failed to access file: …", "<file>: symbolic link (resolve it first)" or
// "<file>: not a regular file".
job::Named OneFile(const std::string& file);

// The patterns a repeatable pattern flag was given, in order; an invalid
// one ends the run ("invalid --exclude pattern \"[a\": syntax error in
// pattern").
std::vector<fileglob::PathPattern> PatternsOf(std::string_view flag, const std::vector<std::string>& texts);

}  // namespace vaulton::cli
