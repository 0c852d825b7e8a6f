/*
 * Builds the whole manual page as one string of man(7) macros. ManPage writes the header and the
 * sections in reading order, taking summaries, usage lines and flags from the table and helpers
 * that help is drawn from, while Commands walks the tree below the root. Prose, command paths and
 * usage lines from the table pass through Roff once, just before they join the output; the
 * sections after COMMANDS are constants already written as roff and are appended untouched. Each
 * section ends with a newline, because a macro counts only at the start of a line.
 */
#include "cli/docs/manpage.hpp"

#include <fmt/format.h>

#include <vector>

#include "cli/docs/help.hpp"

namespace vaulton::cli {
namespace {

// Text made safe for roff: backslashes escaped, every "-" a real minus (so
// flags can be searched for and copied), anything beyond ASCII as a named
// code point, and a line that would start with a control character guarded.
std::string Roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // \& prints nothing but takes the first column, so a line such as ".vtn" is shown as text
    // instead of being read as a request.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // One UTF-8 sequence; the help texts hold only valid ones.
      int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      // The mask keeps the lead byte's payload: five, four or three bits for one, two or three
      // following bytes. For C3 A9, C3 & 1F gives 3, and 3 << 6 | 29 gives E9, written \[u00E9].
      uint32_t cp = c & (0x3F >> extra);
      // The ++i consumes the continuation bytes, so the outer loop resumes after the sequence; the
      // bound stops a cut-off one at the end of the text.
      for (int k = 0; k < extra && i + 1 < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
      out += fmt::format("\\[u{:04X}]", cp);
    }
  }
  return out;
}

// Splits at blank lines and drops empty pieces: with four newlines between a and b, the second
// find hits at once, end equals pos, and only a and b come out. The last piece leaves pos at size
// + 2, which ends the loop.
std::vector<std::string> Paragraphs(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find("\n\n", pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) out.emplace_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// A help text: prose paragraphs are filled; lists and examples (any line
// indented) keep their lines as written.
std::string Body(std::string_view text) {
  std::string s;
  for (const std::string& p : Paragraphs(text)) {
    // One line starting with a space switches filling off for its whole paragraph; a tab does not
    // count.
    bool laidOut = p.starts_with(' ') || p.find("\n ") != std::string::npos;
    s += ".PP\n";
    s += laidOut ? ".nf\n" + Roff(p) + "\n.fi\n" : Roff(p) + "\n";
  }
  return s;
}

std::string FlagList(const CommandSpec& spec, bool isRoot) {
  std::string s;
  for (const HelpFlag& f : HelpFlags(spec, isRoot)) {
    s += ".TP\n";
    // .TP takes the next line as its tag and indents what follows, so shorthand, name and type
    // must share one line, and the first newline comes just before the help.
    if (f.shorthand) s += fmt::format("\\fB\\-{}\\fR, ", f.shorthand);
    s += fmt::format("\\fB{}\\fR", Roff("--" + f.name));
    if (!f.type.empty()) s += fmt::format(" \\fI{}\\fR", f.type);
    s += fmt::format("\n{}\n", Roff(f.help));
  }
  return s;
}

// Depth first: each command is written in full before its children, all at the same .SS level, so
// only the path in the heading shows the nesting.
void Commands(const CommandSpec& spec, const std::string& path, std::string& s) {
  for (const CommandSpec& c : spec.children) {
    std::string cpath = path + " " + c.Name();
    s += ".SS \"" + Roff(cpath) + "\"\n";
    // UseLine gets the parent's path, as it appends the command's own use string; cpath would name
    // the command twice.
    s += ".nf\n\\fB" + Roff(UseLine(c, path, false)) + "\\fR\n.fi\n";
    s += Body(c.long_help.empty() ? c.short_help : c.long_help);
    s += ".PP\nFlags:\n" + FlagList(c, false);
    Commands(c, cpath, s);
  }
}

// Hand-written roff, never passed through Roff, which would turn its escapes into visible text:
// new wording here must escape its own dashes and backslashes.
constexpr std::string_view kEnvironment = R"(.TP
.B VAULTON_KEY
The password when neither \fB\-\-stdin\fR nor \fB\-\-password\fR is given.
It is never confirmed, and it joins a \fB\-\-keyfile\fR (keyfile bytes, then
password) whenever it is set; a run where it did and a container then failed
to open ends with a warning that says so.
.TP
.B VAULTON_NEW_KEY
For \fBrekey\fR: the new password when neither \fB\-\-stdin\fR nor
\fB\-\-new\-password\fR is given; it joins a \fB\-\-new\-keyfile\fR as
\fBVAULTON_KEY\fR joins a keyfile.
.TP
.B TMPDIR
The folder of the private, unnamed scratch file that holds ciphertext while
its tag is checked, for a pipe and for a container on a file system without
reflinks (default \fI/tmp\fR); it needs room for the whole container. It
never holds plaintext.
.TP
.B XDG_RUNTIME_DIR
Where \fBdecrypt \-\-tmpfs\fR makes its private folder for the RAM\-backed
mount (default \fI/tmp\fR); without the right to mount, a private folder
inside it (or in \fI/dev/shm\fR) is used when it is a RAM\-backed file system.
.TP
.B NO_COLOR
When set and not empty, no colour is written on either stream. It wins over
\fBCLICOLOR_FORCE\fR. Otherwise standard output and standard error are each
coloured only when they are a terminal, and the live progress line is drawn
only when standard error is one.
.TP
.B CLICOLOR_FORCE
When set and not \fB0\fR, both streams are written as on a terminal: with
colour (unless \fBNO_COLOR\fR says otherwise) and with the progress line.
)";

// Status 1 is what ExitFailure hands to guard::Exit.
constexpr std::string_view kExitStatus = R"(.TP
.B 0
Success.
.TP
.B 1
Any failure: a parser error, a wrong password or a damaged container, a
named input that does not exist or cannot be used, a container that does not
verify, a closed or failing standard output, or a batch in which any file
failed or was cancelled.
.TP
.B 128+\fIn\fR
Ended by signal \fIn\fR (as the shell reports it), after the temporary files
and the RAM\-backed mount have been removed.
)";

constexpr std::string_view kFiles = R"(.TP
.IR name .vtn
The container written next to each input; the output name is the input's
name cut at its first dot. A folder becomes \fIname\fR.tar.vtn, or
\fIname\fR.tar.gz.vtn with \fB\-\-compress\fR, or \fIname\fR.tar.zst.vtn
with \fB\-\-compress=zstd\fR. Decryption restores the name
stored inside the container. Extraction, \fBlist\fR and \fBverify\fR tell a
plain, gzip or zstd archive apart by its first bytes, not by its name.
.TP
.I .vaulton\-tmp\-*
An output is written and synced as an unnamed file in the output's folder
(\fBO_TMPFILE\fR), which has no name until it takes its final one, complete.
Where the file system offers no unnamed files, it is written under such a
temporary name (mode 0600) instead; folder extraction stages under such a
name too. These are removed on failure and on a terminating signal.
\fBrekey\fR gives the new container such a name just before the rename that
puts it over the old one: after a SIGKILL at that instant a complete
container under the new key remains under it, beside the old container,
which is whole.
.TP
.I vaulton\-tmpfs\-*
The private folder of \fBdecrypt \-\-tmpfs\fR: a tmpfs mounted on a folder under
\fB$XDG_RUNTIME_DIR\fR (when it belongs to the user or root) or \fI/tmp\fR, or,
where mounting is not permitted, a folder in \fB$XDG_RUNTIME_DIR\fR or
\fI/dev/shm\fR; it is erased and
removed when the command ends.
)";

constexpr std::string_view kSecurity = R"(Every byte of a container is authenticated with AES\-256\-GCM, and no
unverified plaintext is written under an output name or printed. A wrong key
and a container damaged in front of its content give the same error,
\(lqdecryption failed (wrong password or tampered file)\(rq; once the header
has opened, the key is right, and a content that fails its check says so:
\(lqthe key is right, but the content fails its check: the file is damaged or
was changed\(rq.
.PP
A wrong password is detected after one PBKDF2\-HMAC\-SHA\-512 derivation of
500,000 iterations, so that derivation, not Argon2id, is what an offline
guesser holding a container pays per guess. Use a long passphrase, or a
keyfile (\fBvaulton keygen\fR).
.PP
Originals are removed after a successful encryption or decryption unless
\fB\-\-keep\fR is given. \fB\-\-password\fR and \fB\-\-text\fR are visible in
the process list; \fB\-\-password\fR and \fBVAULTON_KEY\fR are not confirmed.
Outputs are created with mode 0600. A container given a new key by
\fBrekey\fR keeps the owner, group and mode of the old one where the user
may set them (a warning says what could not be kept), but not its access
control lists or extended attributes; other hard links to the old one still
open with the old key, and a warning says so.
)";

}  // namespace

std::string ManPage(std::string_view version, std::string_view date) {
  const CommandSpec& root = FullTree();
  const std::string name(kProgramName);
  std::string s;
  s += ".\\\" The manual page of " + name + ", generated from its command table.\n";
  // The quotes keep an argument with blanks, such as name and version, in one piece. Both version
  // and date go in unescaped, so neither may hold a double quote.
  s += fmt::format(".TH {} 1 \"{}\" \"{} {}\" \"User Commands\"\n", "VAULTON", date, name, version);
  s += ".nh\n.ad l\n";
  // Tools such as whatis index a page by this "name \- summary" line, so its shape matters.
  s += ".SH NAME\n" + name + " \\- " + Roff(root.short_help) + "\n";
  s += ".SH SYNOPSIS\n.nf\n\\fB" + Roff(UseLine(root, "", true)) + "\\fR\n.fi\n";
  s += ".SH DESCRIPTION\n" + Body(root.long_help);
  s += ".SH OPTIONS\n" + FlagList(root, true);
  s += ".SH COMMANDS\n";
  // Starts with the root's children; the root itself is covered by the sections above.
  Commands(root, name, s);
  s += ".SH ENVIRONMENT\n" + std::string(kEnvironment);
  s += ".SH EXIT STATUS\n" + std::string(kExitStatus);
  s += ".SH FILES\n" + std::string(kFiles);
  s += ".SH SECURITY\n" + std::string(kSecurity);
  return s;
}

}  // namespace vaulton::cli
