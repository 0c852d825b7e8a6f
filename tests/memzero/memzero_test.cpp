#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "memzero/memzero.hpp"

namespace vaulton::memzero {
namespace {

// The VmFlags of the mapping of this process that holds `p`, from
// /proc/self/smaps; nullopt when no mapping holds it.
std::optional<std::string> VmFlagsOf(const void* p) {
  const auto addr = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
      inside = lo <= addr && addr < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) {
      line.replace(0, 8, " ");
      line.push_back(' ');
      return line;
    }
  }
  return std::nullopt;
}

bool HasFlag(const std::string& flags, const char* flag) {
  return flags.find(std::string(" ") + flag + " ") != std::string::npos;
}

// Lowers the soft locked-memory limit for one test and puts it back after.
class LockLimit {
 public:
  explicit LockLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_MEMLOCK, &saved_);
    struct rlimit rl = saved_;
    rl.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_MEMLOCK, &rl) == 0;
  }
  ~LockLimit() { ::setrlimit(RLIMIT_MEMLOCK, &saved_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_{};
  bool ok_ = false;
};

TEST(SecretBytes, LivesOnItsOwnPagesLeftOutOfCoreDumps) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  SecretBytes key(32, 0x5a);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(key.data()) % page, 0u);
  auto flags = VmFlagsOf(key.data());
  ASSERT_TRUE(flags);
  EXPECT_TRUE(HasFlag(*flags, "dd")) << *flags;
}

TEST(SecretBytes, IsLockedWithinTheLimit) {
#ifdef VAULTON_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's mlock locks nothing";
#endif
  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &rl), 0);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20)) {
    GTEST_SKIP() << "locked-memory limit below 1 MiB: " << rl.rlim_cur;
  }
  SecretBytes key(64, 1);
  auto flags = VmFlagsOf(key.data());
  ASSERT_TRUE(flags);
  EXPECT_TRUE(HasFlag(*flags, "lo")) << *flags;
}

TEST(SecretBytes, BeyondTheLockLimitStillWorksUnlocked) {
  LockLimit limit(64 * 1024);
  ASSERT_TRUE(limit.ok());
  const size_t size = 15u << 20;  // a keyfile at its largest
  SecretBytes big(size);
  for (size_t i = 0; i < size; i += 4096) big[i] = static_cast<uint8_t>(i >> 12);
  big.push_back(7);  // growth maps anew and copies
  EXPECT_EQ(big[4096 * 3], 3);
  EXPECT_EQ(big.back(), 7);
  auto flags = VmFlagsOf(big.data());
  ASSERT_TRUE(flags);
  EXPECT_TRUE(HasFlag(*flags, "dd")) << *flags;
  EXPECT_FALSE(HasFlag(*flags, "lo")) << *flags;
}

TEST(SecretBytes, ReleasedStorageIsUnmapped) {
  const void* where = nullptr;
  {
    SecretBytes salt(16, 9);
    where = salt.data();
    ASSERT_TRUE(VmFlagsOf(where));
  }
  // The pages are gone from the address space, so nothing of the salt is
  // left to read anywhere in this process.
  EXPECT_FALSE(VmFlagsOf(where));
}

}  // namespace
}  // namespace vaulton::memzero
