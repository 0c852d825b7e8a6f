// Hand-made tar archives (and gzip members) for tests, written with libarchive directly and
// independent of the code under test: hostile names, repeated entries,
// modes and times a real folder could not easily have.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <string>
#include <vector>

namespace vaulton::testing {

struct TarItem {
  std::string name;
  char type = 'f';  // 'f' file, 'd' directory, 'l' symlink (data: target), 'h' hard link (data: target), 'p' FIFO
  std::string data;
  int perm = -1;  // -1: 0755 for a directory, 0644 otherwise
  time_t mtime = 1600000000;
  long uid = 0;  // owner numbers and names (empty: none stored)
  long gid = 0;
  std::string uname = "";
  std::string gname = "";
};

// Opens the writer `a` onto the end of `out`.
inline void OpenToString(struct archive* a, std::string* out) {
  archive_write_open2(
      a, out, nullptr,
      [](struct archive*, void* c, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(c)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
}

// The archive of `items` in their order (PAX, ending right after its end
// blocks); one gzip member around it with `gzip`.
inline std::string MakeTar(const std::vector<TarItem>& items, bool gzip = false) {
  std::string out;
  struct archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  OpenToString(a, &out);
  for (const TarItem& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, it.name.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(it.perm >= 0 ? it.perm : it.type == 'd' ? 0755 : 0644));
    archive_entry_set_mtime(e, it.mtime, 0);
    archive_entry_set_uid(e, it.uid);
    archive_entry_set_gid(e, it.gid);
    if (!it.uname.empty()) archive_entry_copy_uname(e, it.uname.c_str());
    if (!it.gname.empty()) archive_entry_copy_gname(e, it.gname.c_str());
    switch (it.type) {
      case 'f': archive_entry_set_filetype(e, AE_IFREG); archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size())); break;
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'l': archive_entry_set_filetype(e, AE_IFLNK); archive_entry_copy_symlink(e, it.data.c_str()); break;
      case 'h': archive_entry_set_filetype(e, AE_IFREG); archive_entry_copy_hardlink(e, it.data.c_str()); break;
      case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    archive_write_header(a, e);
    if (it.type == 'f') archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// One gzip member holding `data`.
inline std::string Gzip(const std::string& data) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  OpenToString(a, &out);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace vaulton::testing
