// The manual page vaulton(1), written in man(7) macros from the same command
// table as the help texts: every command with its usage line, its help and
// every flag --help lists for it, then the environment, the exit status and
// the files the program makes.
#pragma once

#include <string>
#include <string_view>

namespace vaulton::cli {

// `version` goes to the page's header and footer; `date` (YYYY-MM-DD) is the
// date the page carries.
std::string ManPage(std::string_view version, std::string_view date);

}  // namespace vaulton::cli
