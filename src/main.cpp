#include <exception>
#include <new>

#include "base/guard.hpp"
#include "cli/cli.hpp"
#include "format/format.hpp"
#include "kdf/kdf.hpp"
#include "tmpfs/guardian.hpp"

#ifndef VAULTON_VERSION
#define VAULTON_VERSION "dev"
#endif
#ifndef VAULTON_COMMIT
#define VAULTON_COMMIT "none"
#endif
#ifndef VAULTON_DATE
#define VAULTON_DATE "unknown"
#endif

int main(int argc, char** argv) {
  // The RAM mount's guardian is this binary run again; it needs none of the rest.
  if (argc == 3 && argv[1] == vaulton::tmpfs::kGuardianFlag) return vaulton::tmpfs::RunGuardian(argv[2]);
  // First, before any thread: every later thread inherits the blocked signals.
  vaulton::guard::Install();
  try {
    vaulton::kdf::PrepareMemory();
    vaulton::cli::SetVersion(VAULTON_VERSION, VAULTON_COMMIT, VAULTON_DATE);
    return vaulton::cli::Execute(argc, argv);
  } catch (const std::bad_alloc&) {
    vaulton::format::Error("out of memory");
  } catch (const std::exception& e) {
    vaulton::format::Error(e.what());
  } catch (...) {
    vaulton::format::Error("unexpected failure");
  }
  vaulton::guard::Exit(1);
}
