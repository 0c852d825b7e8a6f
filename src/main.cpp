#include "cli/cli.hpp"
#include "kdf/kdf.hpp"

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
  vaulton::kdf::PrepareMemory();
  vaulton::cli::SetVersion(VAULTON_VERSION, VAULTON_COMMIT, VAULTON_DATE);
  return vaulton::cli::Execute(argc, argv);
}
