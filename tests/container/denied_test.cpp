// Files and folders the user may not touch: a read-only target folder, an
// unreadable input, an original that may not be removed. Run without root's
// privileges in a forked child (root passes every permission check); the
// stand-in derivation keeps each container cheap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "job/files.hpp"
#include "support/cheap_kdf.hpp"
#include "support/file_runs.hpp"
#include "support/fs.hpp"
#include "support/whole_container.hpp"

namespace vaulton::container {
namespace {

using testing::DecryptFile;
using testing::EncryptFileWithOptions;
using testing::FileOptions;
using namespace vaulton::job;

using memzero::AsBytes;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const auto kKey = AsBytes("denied test key material");
const std::string kPlain = "plain contents\n";

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// "<status>|<output path>" of one operation, "ok" or the error message.
std::string Outcome(const FileResult& r) { return (r.status ? std::string("ok") : r.status.error().message) + "|" + r.outputPath; }

TEST(Denied, NoOriginalIsLostWhenTheFileSystemSaysNo) {
  testing::ScopedCheapKdf cheap;
  TempDir dir;
  auto sealed = encryptV6(AsBytes(kPlain), kKey, kdf::Algorithm::kPBKDF2, "restored.txt");
  ASSERT_TRUE(sealed) << sealed.error().message;
  const std::string container(reinterpret_cast<const char*>(sealed->data()), sealed->size());

  // A read-only folder holding an original and a container.
  std::filesystem::create_directories(dir / "ro");
  WriteFile(dir / "ro/plain.txt", kPlain);
  WriteFile(dir / "ro/sealed.vtn", container);
  ::chmod((dir / "ro").c_str(), 0555);
  // A writable folder with an input only root may read.
  std::filesystem::create_directories(dir / "open");
  WriteFile(dir / "open/secret.txt", kPlain);
  ::chmod((dir / "open/secret.txt").c_str(), 0600);
  ::chmod((dir / "open").c_str(), 0777);
  // A shared sticky folder: anyone may add files, only owners remove them.
  std::filesystem::create_directories(dir / "sticky");
  WriteFile(dir / "sticky/plain.txt", kPlain);
  WriteFile(dir / "sticky/sealed.vtn", container);
  ::chmod((dir / "sticky").c_str(), 01777);

  const FileOptions remove{.DeleteOriginal = true, .SecureDelete = false};
  auto out = testing::RunUnprivileged([&] {
    std::string s;
    s += Outcome(EncryptFileWithOptions(dir / "ro/plain.txt", kKey, kdf::Algorithm::kPBKDF2, remove, "")) + "\n";
    s += Outcome(DecryptFile(dir / "ro/sealed.vtn", kKey, remove)) + "\n";
    s += Outcome(EncryptFileWithOptions(dir / "open/secret.txt", kKey, kdf::Algorithm::kPBKDF2, remove, "")) + "\n";
    s += Outcome(EncryptFileWithOptions(dir / "sticky/plain.txt", kKey, kdf::Algorithm::kPBKDF2, remove, "")) + "\n";
    s += Outcome(DecryptFile(dir / "sticky/sealed.vtn", kKey, remove)) + "\n";
    return s;
  });
  if (!out) GTEST_SKIP() << "cannot drop privileges here";
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out->find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out->substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 5u) << *out;

  auto has = [](const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; };
  // Read-only folder: nothing can be written, both originals stay.
  EXPECT_TRUE(has(lines[0], "permission denied") && lines[0].ends_with("|")) << lines[0];
  EXPECT_TRUE(has(lines[1], "permission denied") && lines[1].ends_with("|")) << lines[1];
  EXPECT_EQ(Names(dir / "ro"), (std::vector<std::string>{"plain.txt", "sealed.vtn"}));
  EXPECT_EQ(ReadFile(dir / "ro/plain.txt"), kPlain);
  EXPECT_EQ(ReadFile(dir / "ro/sealed.vtn"), container);
  // Unreadable input: refused before anything is written.
  EXPECT_TRUE(has(lines[2], "permission denied") && lines[2].ends_with("|")) << lines[2];
  EXPECT_EQ(Names(dir / "open"), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(ReadFile(dir / "open/secret.txt"), kPlain);
  // Sticky folder: the outputs are complete and named; the originals could
  // not be removed, which is reported next to the output path.
  const std::string sealed_output = dir / "sticky/plain.vtn";
  const std::string opened_output = dir / "sticky/restored.txt";
  EXPECT_TRUE(has(lines[3], "failed to delete original") && has(lines[3], "operation not permitted") &&
              lines[3].ends_with(sealed_output))
      << lines[3];
  EXPECT_TRUE(has(lines[4], "operation not permitted") && lines[4].ends_with(opened_output)) << lines[4];
  EXPECT_EQ(Names(dir / "sticky"),
            (std::vector<std::string>{"plain.txt", "plain.vtn", "restored.txt", "sealed.vtn"}));
  EXPECT_EQ(ReadFile(dir / "sticky/plain.txt"), kPlain);
  EXPECT_EQ(ReadFile(opened_output), kPlain);
  EXPECT_EQ(ReadFile(dir / "sticky/sealed.vtn"), container);
  auto opened = testing::OpenWhole(dir / "sticky/plain.vtn", kKey);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(memzero::AsString(opened->Plaintext), kPlain);
}

}  // namespace
}  // namespace vaulton::container
