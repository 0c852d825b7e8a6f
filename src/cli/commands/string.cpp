// string encrypt / string decrypt: a text sealed into a container and printed
// as base64 or hex, and back.
#include <unistd.h>

#include <cerrno>

#include "base/io.hpp"
#include "cli/app/codec.hpp"
#include "cli/app/command.hpp"
#include "cli/app/console.hpp"
#include "cli/app/keymaterial.hpp"
#include "job/run.hpp"
#include "kdf/kdf.hpp"

namespace vaulton::cli {
namespace {

// Text or ciphertext read from a pipe; larger data belongs to file encryption.
constexpr size_t kMaxPipedInput = 10 * 1024 * 1024;

// The most bytes a container adds around a text: the salt, the sealed length
// block, the largest header the format allows (512 bytes) with its tag, the
// content nonce and the content tag. Reckoned with the largest header, the
// same text is always accepted or always refused, whatever padding is drawn.
constexpr size_t kMaxTextContainerOverhead = 16 + 32 + 512 + 16 + 12 + 16;

// The longest the encoded output (with its line feed) of `n` bytes of text
// can be.
size_t MaxEncodedLine(size_t n, std::string_view format) {
  const size_t container = n + kMaxTextContainerOverhead;
  const size_t encoded = format == "hex" ? 2 * container : (container + 2) / 3 * 4;
  return encoded + 1;
}

// Standard input to its end, at most one byte beyond the limit so that an
// over-long input is recognised without reading all of it.
Result<SecretBytes> ReadStdinLimited() {
  SecretBytes buf;
  size_t cap = 64 * 1024;
  while (true) {
    if (buf.size() == cap) cap = std::min(cap * 2, kMaxPipedInput + 1);
    size_t want = std::min(cap, kMaxPipedInput + 1) - buf.size();
    if (want == 0) return buf;
    size_t old = buf.size();
    buf.resize(old + want);
    ssize_t n = ::read(STDIN_FILENO, buf.data() + old, want);
    if (n < 0) {
      int e = errno;
      buf.resize(old);
      if (e == EINTR) continue;
      return Fail(SysError("read", "/dev/stdin", e));
    }
    buf.resize(old + static_cast<size_t>(n));
    if (n == 0) return buf;
  }
}

struct Input {
  SecretBytes piped;   // what came from standard input (empty with --text)
  SecretBytes copied;  // a copy of --text
  std::span<const uint8_t> text;  // the input: into `copied`, or `piped` less its line ends
};

// The input of both commands; `what` is "text" or "ciphertext".
Input AcquireInput(std::string text, bool passwordFromStdin, std::string_view what, std::string_view largeHint) {
  bool console = StdinIsConsole();
  if (passwordFromStdin && text.empty() && !console) {
    Fatal(fmt::format("Cannot use --stdin for password when {} is also piped through stdin. Use --text flag or "
                      "--password instead.",
                      what));
  }
  Input in;
  if (!text.empty()) {
    in.copied = memzero::ToSecret(memzero::AsBytes(text));
    memzero::Zero(std::span<char>(text.data(), text.size()));
    in.text = in.copied;
  } else if (!console) {
    auto read = ReadStdinLimited();
    if (!read) Fatal(fmt::format("Failed to read from stdin: {}", read.error().message));
    in.piped = std::move(*read);
    if (in.piped.size() > kMaxPipedInput) {
      Fatal(fmt::format("Input exceeds maximum size of {} bytes. Use {} for large data.", kMaxPipedInput, largeHint));
    }
    size_t n = in.piped.size();
    while (n > 0 && (in.piped[n - 1] == '\n' || in.piped[n - 1] == '\r')) --n;
    in.text = std::span<const uint8_t>(in.piped.data(), n);
  }
  if (in.text.empty()) {
    Fatal(what == "text" ? "No text provided. Use --text flag or pipe text through stdin."
                         : "No ciphertext provided. Use --text flag or pipe text through stdin.");
  }
  return in;
}

void WriteStdout(std::span<const uint8_t> data) {
  if (auto st = io::WriteAll(STDOUT_FILENO, data, "stdout"); !st) {
    Fatal(fmt::format("Failed to write to stdout: {}", st.error().message));
  }
}

// Decoding per --format; "auto" tries the likelier form first and keeps the
// outcome of the last one tried.
Result<SecretBytes> Decode(std::string_view format, std::string_view text) {
  if (format == "hex") return DecodeHex(text);
  if (format == "base64") return DecodeBase64(text);
  if (LooksLikeHex(text)) {
    auto hex = DecodeHex(text);
    if (hex) return hex;
    return DecodeBase64(text);
  }
  auto b64 = DecodeBase64(text);
  if (b64) return b64;
  return DecodeHex(text);
}

// A sink that appends to `out`, which is reserved in full beforehand so
// that no copy of it is left behind in freed memory.
job::ByteSink AppendTo(SecretBytes& out) {
  return [&out](std::span<const uint8_t> bytes) -> Status {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return Ok();
  };
}

// The text sealed into a container with no stored name.
Result<SecretBytes> SealText(std::span<const uint8_t> text, job::SealKey key) {
  SecretBytes container;
  container.reserve(text.size() + 1024);  // more than the largest prefix and the tag
  job::Input in = job::Input::Stream(job::SpanSource(text), text.size());
  job::Output out = job::Output::Sink(AppendTo(container));
  VTN_TRY(job::Seal(in, key, out));
  return container;
}

// The plaintext of a container, whole only once its tag has matched.
Result<SecretBytes> OpenText(std::span<const uint8_t> container, std::span<const uint8_t> key) {
  SecretBytes plaintext;
  plaintext.reserve(container.size());
  job::Input in = job::Input::Stream(job::SpanSource(container));
  job::Output out = job::Output::Unverified(AppendTo(plaintext));
  VTN_TRY(job::Open(in, key, out));
  return plaintext;
}

}  // namespace

void runStringEncrypt(const StringEncryptOptions& opts, const Args&) {
  RequireStandardOutput();
  Input in = AcquireInput(opts.text, opts.key.fromStdin, "text", "file encryption");

  std::string format = opts.format;
  if (format != "base64" && format != "hex") {
    Fatal(fmt::format("Invalid format {}. Use 'base64' or 'hex'.", Quote(format)));
  }
  // What string decrypt could not read back is never made.
  if (MaxEncodedLine(in.text.size(), format) > kMaxPipedInput) {
    Fatal(fmt::format("Text too large: its {} output can exceed {} bytes, more than string decrypt reads. Use "
                      "'vaulton encrypt --pipe' for texts this large.",
                      format, kMaxPipedInput));
  }

  std::string keyfile = opts.key.keyfile;
  SecretBytes keyMaterial = RequireKeyMaterial(opts.key.fromStdin, true, keyfile, opts.key.password);
  if (keyfile.empty()) warnWeakPassword(keyMaterial);

  auto algorithm = kdf::ParseAlgorithm(opts.kdf);
  if (!algorithm) Fatal(algorithm.error().message);

  auto container = SealText(in.text, {keyMaterial, *algorithm});
  if (!container) Fatal(fmt::format("Encryption failed: {}", container.error().message));

  std::string encoded = format == "hex" ? EncodeHex(*container) : EncodeBase64(*container);
  encoded += '\n';
  WriteStdout(memzero::AsBytes(encoded));

  // Container, key material, plaintext, input buffer.
  container->clear();
  container->shrink_to_fit();
  keyMaterial.clear();
  keyMaterial.shrink_to_fit();
  in.copied.clear();
  in.copied.shrink_to_fit();
  in.piped.clear();
  in.piped.shrink_to_fit();
}

void runStringDecrypt(const StringDecryptOptions& opts, const Args&) {
  RequireStandardOutput();
  Input in = AcquireInput(opts.text, opts.key.fromStdin, "ciphertext", "file decryption");

  std::string format = opts.format;
  if (format != "auto" && format != "base64" && format != "hex") {
    Fatal(fmt::format("Invalid format {}. Use 'auto', 'base64', or 'hex'.", Quote(format)));
  }
  auto container = Decode(format, memzero::AsString(in.text));
  if (!container) Fatal(fmt::format("Failed to decode ciphertext: {}", container.error().message));

  SecretBytes keyMaterial = RequireKeyMaterial(opts.key.fromStdin, false, opts.key.keyfile, opts.key.password);

  auto result = OpenText(*container, keyMaterial);
  // A wrong key and damaged content each say what happened in words of
  // their own, the same in every command.
  if (!result && (result.error().Is(Code::kDecryptFailed) || result.error().Is(Code::kDamaged))) Fatal(result.error());
  if (!result) Fatal(fmt::format("Decryption failed: {}", result.error().message));

  WriteStdout(*result);

  // Plaintext, key material, decoded container.
  result->clear();
  result->shrink_to_fit();
  keyMaterial.clear();
  keyMaterial.shrink_to_fit();
  container->clear();
  container->shrink_to_fit();
}

}  // namespace vaulton::cli
