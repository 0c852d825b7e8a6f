// The heap policy behind kdf::PrepareMemory (see kdf.hpp), and the figures
// that bound the memory Argon2id may ask for.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "base/fs.hpp"
#include "base/test_point.hpp"
#include "kdf/kdf.hpp"
#include "kdf/primitives.hpp"

namespace vaulton::kdf {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Argon2id's default blocks plus libgcrypt's own bookkeeping and the file
// buffers that share the region.
constexpr size_t kReserve = (size_t{kArgon2Memory} << 10) + (size_t{16} << 20);

}  // namespace

void PrepareMemory() {
#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
  // Every thread allocates from the main heap, so the derivation threads
  // find the prepared region too.
  mallopt(M_ARENA_MAX, 1);
  // Blocks below 32 MiB (the allocator's largest setting) come from the heap
  // rather than fresh mappings; larger ones still fit the region's free top.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // The region stays with the process once freed...
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kReserve));
  // ...and is added in one piece by the next growth of the heap, which this
  // allocation forces (volatile: the pair must not be optimised away).
  mallopt(M_TOP_PAD, static_cast<int>(kReserve));
  const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* volatile probe = std::malloc(size_t{1} << 20);
  if (probe == nullptr) return;
  const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  // Only the heap's new growth is advised: where the allocator took a
  // mapping instead (no room to grow), nothing is.
  const uintptr_t lo = (before + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t hi = after & ~(kHugePage - 1);
  if (before != static_cast<uintptr_t>(-1) && after != static_cast<uintptr_t>(-1) && hi > lo) {
    // Huge pages only where the kernel allows them on request; memory is
    // still only taken when first touched.
    madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  }
  std::free(probe);
#endif
}

void ReleaseMemory() {
#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {

// The whole of a small file, never through a link as its last element (the
// cgroup seams name these files by path).
std::optional<std::string> ReadSmallFile(const std::string& path) {
  auto opened = fs::OpenSystemPath(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::nullopt;
  const fs::Fd& fd = *opened;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// The first number in a cgroup file; "max" (and v1's page-rounded 2^63)
// mean no limit.
std::optional<uint64_t> ReadNumber(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text) return std::nullopt;
  const char* begin = text->data();
  const char* end = begin + text->size();
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr == begin) return std::nullopt;
  if (value >= (uint64_t{1} << 62)) return std::nullopt;
  return value;
}

// The value of `key` in a memory.stat file ("key value" lines), 0 when absent.
uint64_t StatValue(const std::string& path, std::string_view key) {
  auto text = ReadSmallFile(path);
  if (!text) return 0;
  std::istringstream lines(*text);
  std::string name;
  uint64_t value = 0;
  while (lines >> name >> value)
    if (name == key) return value;
  return 0;
}

// The files of one cgroup version's memory controller.
struct MemoryFiles {
  const char* limit;     // the limit
  const char* usage;     // what is charged now, page cache included
  const char* inactive;  // the key in memory.stat of page cache the kernel reclaims first
};
constexpr MemoryFiles kV2{"memory.max", "memory.current", "inactive_file"};
constexpr MemoryFiles kV1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

// The room one cgroup folder leaves: its limit less what it holds that
// cannot be reclaimed at once; nullopt without a limit. A use that cannot be
// read counts as none (the limit alone still bounds).
std::optional<uint64_t> RoomIn(const std::string& folder, const MemoryFiles& files) {
  auto limit = ReadNumber(folder + "/" + files.limit);
  if (!limit) return std::nullopt;
  uint64_t used = ReadNumber(folder + "/" + files.usage).value_or(0);
  const uint64_t reclaimable = StatValue(folder + "/memory.stat", files.inactive);
  used -= std::min(used, reclaimable);
  return *limit - std::min(*limit, used);
}

// The smallest room of cgroup `cg` under `mount` and of its ancestors up to
// the mount itself.
std::optional<uint64_t> SmallestOnPath(const std::string& mount, std::string cg, const MemoryFiles& files) {
  std::optional<uint64_t> smallest;
  for (;;) {
    while (!cg.empty() && cg.back() == '/') cg.pop_back();
    if (auto room = RoomIn(mount + cg, files); room && (!smallest || *room < *smallest)) smallest = room;
    if (cg.empty()) return smallest;
    cg.erase(cg.rfind('/'));
  }
}

}  // namespace

std::optional<uint64_t> CgroupMemoryRoom(std::string_view proc_self_cgroup, const std::string& root) {
  std::optional<uint64_t> smallest;
  auto take = [&](std::optional<uint64_t> room) {
    if (room && (!smallest || *room < *smallest)) smallest = room;
  };
  std::istringstream lines{std::string(proc_self_cgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-ID:controllers:path"; the path itself may hold colons.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string cg = line.substr(second + 1);
    if (cg.empty() || cg[0] != '/') continue;
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      take(SmallestOnPath(root, cg, kV2));
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "memory") take(SmallestOnPath(root + "/memory", cg, kV1));
    }
  }
  return smallest;
}

MemoryFigures ReadMemoryFigures() {
  MemoryFigures figures;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) figures.Physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  // Tests point both elsewhere, at a cgroup tree of their own making.
  const std::optional<std::string> own = testpoint::Value("PROC_CGROUP");
  const std::optional<std::string> root = testpoint::Value("CGROUP_ROOT");
  if (auto text = ReadSmallFile(own.value_or("/proc/self/cgroup")))
    figures.Cgroup = CgroupMemoryRoom(*text, root.value_or("/sys/fs/cgroup"));
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && page_size > 0) {
    // The first figure of statm is the address space in use, in pages.
    uint64_t used_pages = 0;
    if (auto statm = ReadSmallFile("/proc/self/statm")) std::istringstream(*statm) >> used_pages;
    const uint64_t used = used_pages * static_cast<uint64_t>(page_size);
    const auto allowed = static_cast<uint64_t>(rl.rlim_cur);
    figures.AddressSpaceLeft = allowed > used ? allowed - used : 0;
  }
  return figures;
}

}  // namespace vaulton::kdf
