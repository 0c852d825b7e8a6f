// Writes the seed corpora of the fuzz targets from the project's own code:
// make_seeds <corpus folder>. Run it again when the formats change.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "archive/archive.hpp"
#include "cli/codec.hpp"
#include "crypto/v6.hpp"
#include "kdf/kdf.hpp"

namespace fs = std::filesystem;
using namespace vaulton;

namespace {

fs::path g_root;

void Put(const std::string& target, const std::string& name, std::span<const uint8_t> bytes) {
  fs::create_directories(g_root / target);
  std::ofstream(g_root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void Put(const std::string& target, const std::string& name, std::string_view text) {
  Put(target, name, memzero::AsBytes(text));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  g_root = fs::absolute(argv[1]);

  for (uint16_t hs : {64, 128, 512}) Put("length_block", "hs" + std::to_string(hs), crypto::buildV6LengthBlock(hs));

  for (auto alg : {kdf::Algorithm::kArgon2id, kdf::Algorithm::kPBKDF2}) {
    auto params = kdf::DefaultParams(alg);
    if (!params) return 1;
    for (std::string name : {"", "notes.txt", "photos.tar.gz"}) {
      auto hs = crypto::calculateV6HeaderSize(name.size());
      if (!hs) return 1;
      auto header = crypto::buildV6Header(*params, name, *hs);
      if (!header) return 1;
      Put("header", std::string(kdf::String(alg)) + "-" + (name.empty() ? "noname" : name), *header);
    }
  }

  int i = 0;
  for (std::string_view name : {"notes.txt", "..", "a/b", "CON.txt", " x", "-rf", "café.png", ".bashrc"}) {
    Put("filename", "name" + std::to_string(i++), name);
  }

  const std::string sample = "a short secret note";
  Put("codec", "hex", cli::EncodeHex(memzero::AsBytes(sample)));
  Put("codec", "base64", cli::EncodeBase64(memzero::AsBytes(sample)));
  Put("codec", "base64-lines", cli::EncodeBase64(memzero::AsBytes(sample)).insert(8, "\r\n"));
  Put("codec", "ambiguous", "abcdef12");

  // Archives of a small tree, plain and compressed.
  std::string tmpl = (fs::temp_directory_path() / "vaulton-seeds-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path tree = fs::path(tmpl) / "box";
  fs::create_directories(tree / "inner");
  std::ofstream(tree / "a.txt") << "alpha";
  std::ofstream(tree / "inner" / "b.txt") << "beta";
  for (bool compress : {false, true}) {
    auto tar = archive::CreateTar(tree.string(), compress);
    if (!tar) return 1;
    Put("tar", compress ? "box.tar.gz" : "box.tar", *tar);
  }
  fs::remove_all(tmpl);

  for (std::string_view p : {"*.txt", "docs/*", "*/*/*.md", "[a-b]*", "pics/2024/p\\?.jpg", "\\[x]/*", "../*",
                             "docs/../a.txt", "sp ace/*"}) {
    Put("glob", "pattern" + std::to_string(i++), p);
  }
  return 0;
}
