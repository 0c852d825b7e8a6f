// Patterns against a small fixed tree: validatePattern and the matcher take
// any text without fault; a relative pattern that passes the check matches
// only names that exist inside the tree, in sorted order.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fileglob/fileglob.hpp"

namespace fs = std::filesystem;

namespace {
std::string g_tree;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (fs::temp_directory_path() / "vaulton-fuzz-glob-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_tree = tmpl;
  for (const char* d : {"docs", "docs/old", "pics", "pics/2024", "[x]", "sp ace"}) fs::create_directories(g_tree + "/" + d);
  for (const char* f : {"a.txt", "b.TXT", ".hidden", "docs/r1.md", "docs/old/r0.md", "pics/2024/p?.jpg",
                        "[x]/star*", "sp ace/x y.txt", "pics/café.png"}) {
    std::ofstream(g_tree + "/" + f) << f;
  }
  fs::create_symlink("a.txt", g_tree + "/link");
  if (::chdir(g_tree.c_str()) != 0) std::abort();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_tree, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view pattern(reinterpret_cast<const char*>(data), size);
  (void)vaulton::fileglob::IsGlobPattern(pattern);
  auto valid = vaulton::fileglob::validatePattern(pattern);
  // Absolute patterns would walk the whole machine: only relative ones are matched.
  if (!valid || pattern.empty() || pattern.front() == '/' || pattern.front() == '~' ||
      pattern.find('\0') != pattern.npos) {
    return 0;
  }
  auto found = vaulton::fileglob::Glob(pattern);
  if (!found) return 0;
  if (!std::is_sorted(found->begin(), found->end())) std::abort();
  for (const auto& name : *found) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) {
      std::fprintf(stderr, "fuzz_glob: %s matched a name that does not exist\n", name.c_str());
      std::abort();
    }
    auto canonical = fs::weakly_canonical(fs::absolute(name).parent_path());
    auto rel = canonical.lexically_relative(fs::canonical(g_tree));
    if (rel.empty() || *rel.begin() == "..") {
      std::fprintf(stderr, "fuzz_glob: %s lies outside the tree\n", name.c_str());
      std::abort();
    }
  }
  return 0;
}
