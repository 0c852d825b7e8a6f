#include <cstdlib>
#include <exception>
#include <new>

#include "base/guard.hpp"
#include "base/io.hpp"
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

namespace {

std::terminate_handler g_guard_terminate = nullptr;

// A thread of the program's own catches its failures and hands them back
// as errors; should an allocation fail on one that does not, the run still
// ends as it does when one fails here on the main thread: the banner, the
// clean-ups, status 1. Anything else goes on to the guard's own handler.
[[noreturn]] void OnTerminate() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      vaulton::format::Error("out of memory");
      vaulton::guard::Exit(1);
    } catch (...) {
    }
  }
  if (g_guard_terminate != nullptr) g_guard_terminate();
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard output must never become
  // a file of the program's own.
  vaulton::io::OpenStandardDescriptors();
  // The RAM mount's guardian is this binary run again; it needs none of the rest.
  if (argc == 3 && argv[1] == vaulton::tmpfs::kGuardianFlag) return vaulton::tmpfs::RunGuardian(argv[2]);
  // First, before any thread: every later thread inherits the blocked signals.
  vaulton::guard::Install();
  g_guard_terminate = std::set_terminate(OnTerminate);
  try {
    vaulton::kdf::PrepareMemory();
    vaulton::cli::SetVersion(VAULTON_VERSION, VAULTON_COMMIT, VAULTON_DATE);
    int status = vaulton::cli::Execute(argc, argv);
    // Output that did not reach standard output makes the run a failure.
    if (auto out = vaulton::io::CloseStandardOutput(); !out && status == 0) {
      vaulton::format::Error(out.error().message);
      status = 1;
    }
    // A signal taken meanwhile decides the end, as anywhere else.
    vaulton::guard::Exit(status);
  } catch (const std::bad_alloc&) {
    vaulton::format::Error("out of memory");
  } catch (const std::exception& e) {
    vaulton::format::Error(e.what());
  } catch (...) {
    vaulton::format::Error("unexpected failure");
  }
  vaulton::guard::Exit(1);
}
