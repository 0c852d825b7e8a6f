// The result lines of an encrypt or decrypt batch: each file's outcome is
// held while the progress display runs and printed after it has finished.
#pragma once

#include <string>
#include <vector>

namespace vaulton::cli {

// A line that begins with "ERROR " is printed as an error banner without
// those six characters; every other line as a success line.
struct ResultLines {
  std::vector<std::string> lines;

  void Add(std::string line) { lines.push_back(std::move(line)); }
  void Print() const;
};

}  // namespace vaulton::cli
