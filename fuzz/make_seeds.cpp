// Writes the seed corpora of the fuzz targets from the project's own code:
// make_seeds <corpus folder>. Run it again when the formats change.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"
#include "cli/app/codec.hpp"
#include "container/v6.hpp"
#include "kdf/kdf.hpp"
#include "support/tar_folder.hpp"

namespace stdfs = std::filesystem;
using namespace vaulton;

namespace {

// Set once in main, before the first Put; each seed goes into a folder below it named after its
// target.
stdfs::path g_root;

// Opening the stream truncates, so a second run replaces seeds of the same name and leaves other
// files in the corpus alone.
void Put(const std::string& target, const std::string& name, std::span<const uint8_t> bytes) {
  stdfs::create_directories(g_root / target);
  std::ofstream(g_root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void Put(const std::string& target, const std::string& name, std::string_view text) {
  Put(target, name, memzero::AsBytes(text));
}

// A bare tar of hand-made entries: {name, type, link target, body}.
struct Entry {
  std::string name;
  mode_t type;
  // For AE_IFLNK the symlink target; for AE_IFREG a non-empty value makes the entry a hard link to
  // that name; unused for folders.
  std::string link;
  std::string body;
};
// Builds the archive in memory through libarchive directly, so names and links go in as given,
// without a real tree that would have to hold them.
std::string HostileTar(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
        // Reporting all n bytes as taken keeps libarchive from offering the remainder again.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    // The size belongs in the header, so it must be set before archive_write_header; body data
    // beyond it would be cut off.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
    archive_write_header(a, entry);
    if (!e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  // Closing flushes buffered blocks and the end marker into `out`, so it has to come before the
  // return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  g_root = stdfs::absolute(argv[1]);

  for (uint16_t hs : {64, 128, 512}) Put("length_block", "hs" + std::to_string(hs), container::buildV6LengthBlock(hs));

  for (auto alg : {kdf::Algorithm::kArgon2id, kdf::Algorithm::kPBKDF2}) {
    auto params = kdf::DefaultParams(alg);
    if (!params) return 1;
    for (std::string name : {"", "notes.txt", "photos.tar.gz"}) {
      // The header size follows from the name's length and must be known before buildV6Header is
      // called.
      auto hs = container::calculateV6HeaderSize(name.size());
      if (!hs) return 1;
      auto header = container::buildV6Header(*params, name, *hs);
      if (!header) return 1;
      Put("header", std::string(kdf::String(alg)) + "-" + (name.empty() ? "noname" : name), *header);
    }
  }

  // Shared with the glob loop at the end: eight names take name0 to name7, so the patterns start
  // at pattern8. Adding a name shifts every pattern file.
  int i = 0;
  for (std::string_view name : {"notes.txt", "..", "a/b", "CON.txt", " x", "-rf", "café.png", ".bashrc"}) {
    Put("filename", "name" + std::to_string(i++), name);
  }

  const std::string sample = "a short secret note";
  Put("codec", "hex", cli::EncodeHex(memzero::AsBytes(sample)));
  Put("codec", "base64", cli::EncodeBase64(memzero::AsBytes(sample)));
  // The line break falls after two whole groups of four characters: "YSBzaG9y", then CRLF, then
  // the rest.
  Put("codec", "base64-lines", cli::EncodeBase64(memzero::AsBytes(sample)).insert(8, "\r\n"));
  // Eight hex digits that are also well-formed base64: four bytes read one way, six the other.
  Put("codec", "ambiguous", "abcdef12");

  // Archives of a small tree, plain and compressed.
  std::string tmpl = (stdfs::temp_directory_path() / "vaulton-seeds-XXXXXX").string();
  // mkdtemp fills in the X's in place, so `tmpl` holds the real folder name from here on.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const stdfs::path tree = stdfs::path(tmpl) / "box";
  stdfs::create_directories(tree / "inner");
  std::ofstream(tree / "a.txt") << "alpha";
  std::ofstream(tree / "inner" / "b.txt") << "beta";
  for (bool compress : {false, true}) {
    auto tar = vaulton::testing::CreateTar(tree.string(), compress);
    if (!tar) return 1;
    Put("tar", compress ? "box.tar.gz" : "box.tar", *tar);
  }
  stdfs::remove_all(tmpl);

  // Archives that try to leave the destination or write through links.
  Put("tar", "climb.tar", HostileTar({{"box", AE_IFDIR, "", ""}, {"box/../../escape.txt", AE_IFREG, "", "x"}}));
  Put("tar", "absolute.tar", HostileTar({{"/tmp/vaulton-absolute.txt", AE_IFREG, "", "x"}}));
  // If box/up were followed, escape.txt would land beside box. Extraction keeps an empty file in
  // the link's place, so opening box/up as a folder fails.
  Put("tar", "through-link.tar", HostileTar({{"box", AE_IFDIR, "", ""},
                                             {"box/up", AE_IFLNK, "..", ""},
                                             {"box/up/escape.txt", AE_IFREG, "", "x"}}));
  // A link extraction accepts: box/a is a regular file written earlier in the same run.
  Put("tar", "hardlink.tar", HostileTar({{"box", AE_IFDIR, "", ""},
                                         {"box/a", AE_IFREG, "", "a"},
                                         {"box/b", AE_IFREG, "box/a", ""}}));

  // The doubled backslash is C++ escaping: the pattern reads p\?.jpg and matches a literal
  // question mark.
  for (std::string_view p : {"*.txt", "docs/*", "*/*/*.md", "[a-b]*", "pics/2024/p\\?.jpg", "\\[x]/*", "../*",
                             "docs/../a.txt", "sp ace/*"}) {
    Put("glob", "pattern" + std::to_string(i++), p);
  }
  return 0;
}
