#include "memzero/memzero.hpp"

#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>

namespace vaulton::memzero {

void Zero(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  explicit_bzero(p, n);
}

namespace {

size_t PageSize() {
  static const size_t page = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return page;
}

// The mapped length for `bytes`: whole pages, at least one. Zero when the
// rounding would overflow.
size_t MappedLength(size_t bytes) {
  const size_t page = PageSize();
  if (bytes == 0) return page;
  if (bytes > std::numeric_limits<size_t>::max() - (page - 1)) return 0;
  return (bytes + page - 1) / page * page;
}

// Which mappings are locked and how many bytes that makes. The budget is
// kept here rather than left to the kernel because a privileged process may
// lock without limit, and a buffer of several GiB held resident would only
// press the rest of the machine into swap. Never destroyed: buffers may be
// released from static destructors.
struct LockBook {
  std::mutex mu;
  std::unordered_set<void*> locked;
  size_t total = 0;
};

LockBook& Book() {
  static LockBook* book = new LockBook;
  return *book;
}

size_t LockLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_MEMLOCK, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(rl.rlim_cur);
}

// Locks the mapping when it still fits the limit; a refusal (the kernel
// counts locked memory of its own, such as the crypto library's pool) just
// leaves it unlocked.
void TryLock(void* p, size_t len) {
  LockBook& book = Book();
  std::lock_guard lock(book.mu);
  const size_t limit = LockLimit();
  if (len > limit || book.total > limit - len) return;
  if (::mlock(p, len) != 0) return;
  book.locked.insert(p);
  book.total += len;
}

void Unlock(void* p, size_t len) {
  LockBook& book = Book();
  std::lock_guard lock(book.mu);
  if (book.locked.erase(p) == 0) return;
  ::munlock(p, len);
  book.total -= len;
}

}  // namespace

void* AllocateSecret(size_t bytes) {
  const size_t len = MappedLength(bytes);
  if (len == 0) throw std::bad_alloc();
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Best effort: a kernel without the flag still gives working memory.
  (void)::madvise(p, len, MADV_DONTDUMP);
  TryLock(p, len);
  return p;
}

void ReleaseSecret(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  const size_t len = MappedLength(bytes);
  // Wiped while still locked, so the contents never reach swap.
  Zero(p, bytes);
  Unlock(p, len);
  ::munmap(p, len);
}

}  // namespace vaulton::memzero
