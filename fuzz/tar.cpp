// Extraction of hostile archives: each input is unpacked into a fresh folder
// inside a sandbox; afterwards nothing may exist in the sandbox outside that
// folder, and the folder itself must not be a link. Links inside it are
// restored as the archive holds them, but nothing is ever written through
// one: whatever they point at outside stays untouched.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "archive/archive.hpp"
#include "support/tar_folder.hpp"

namespace fs = std::filesystem;

namespace {

std::string g_sandbox;

void Check(bool ok, const char* what, const fs::path& p) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_tar: %s: %s\n", what, p.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (fs::temp_directory_path() / "vaulton-fuzz-tar-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_sandbox = tmpl;
  // Relative names are resolved against the working folder: keep it inside.
  if (::chdir(g_sandbox.c_str()) != 0) std::abort();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_sandbox, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)vaulton::archive::IsTarArchive(bytes);
  const std::string dest = g_sandbox + "/out";
  auto r = vaulton::testing::ExtractTar(bytes, dest);
  if (!r) Check(!r.error().message.empty(), "failure without a message", dest);

  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_sandbox)) {
    Check(e.path().filename() == "out", "written outside the destination", e.path());
  }
  if (fs::exists(fs::symlink_status(dest))) {
    Check(!fs::is_symlink(fs::symlink_status(dest)), "destination is a symbolic link", dest);
  }
  // Restore rights a hostile archive may have taken away, then clear.
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Never through a restored link: only real folders get their rights back.
    if (!it->is_symlink() && it->is_directory()) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(dest.c_str(), 0700);
  fs::remove_all(dest, ec);
  return 0;
}
