// Writes the manual page and the shell completion scripts, all drawn from the
// command table, into one folder at build time:
//   vaulton_docs <folder> <version> <date>
// gives vaulton.1, vaulton.bash, _vaulton (zsh) and vaulton.fish.
#include <cstdio>
#include <fstream>
#include <string>

#include "cli/docs/completion.hpp"
#include "cli/docs/help.hpp"
#include "cli/docs/manpage.hpp"

namespace {

bool Write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) std::fprintf(stderr, "vaulton_docs: cannot write %s\n", path.c_str());
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vaulton_docs <folder> <version> <date>\n");
    return 2;
  }
  using namespace vaulton::cli;
  const std::string dir = argv[1];
  const CommandSpec& tree = FullTree();
  bool ok = Write(dir + "/vaulton.1", ManPage(argv[2], argv[3]));
  ok = Write(dir + "/vaulton.bash", CompletionScript("bash", tree)) && ok;
  ok = Write(dir + "/_vaulton", CompletionScript("zsh", tree)) && ok;
  ok = Write(dir + "/vaulton.fish", CompletionScript("fish", tree)) && ok;
  return ok ? 0 : 1;
}
