// A private folder made inside an open folder under a temporary name, filled
// only through its own descriptor and given its final name by one move
// through the parent's descriptor. Whoever else can rename entries in the
// parent (a shared folder, another user's folder) may move the folder or
// put something at either name meanwhile: nothing is ever written through a
// name, so they can make the move fail, never send what is written elsewhere.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace vaulton::fs {

class Staging {
 public:
  // Makes ".vaulton-tmp-<random>" (mode 0700) in the open folder `parent`,
  // which must stay open as long as this lives, opens it without following a
  // link and checks through that descriptor that it is an empty folder of
  // the running user. `shown` names the folder it becomes, in messages.
  [[nodiscard]] static Result<Staging> Make(const Dir& parent, std::string shown);

  Staging(Staging&&) noexcept = default;
  Staging& operator=(Staging&&) noexcept = default;

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  const std::string& shown() const { return shown_; }

  // Whether `name` in the parent holds this very folder (never following a
  // link).
  bool At(const std::string& name) const;

  // Gives the folder the name `final` in the parent, never replacing
  // anything there (EEXIST): only while its temporary name still holds it,
  // and checked afterwards, so a folder moved or swapped meanwhile is a
  // failure, never a success. Then flushes the parent.
  [[nodiscard]] Status Place(const std::string& final);

  // Removes what is in the folder, through its descriptor, then its
  // temporary name while that still holds it. Entries that appear meanwhile
  // (a writer on another thread) are removed on the next of a few passes;
  // once the name is gone nothing can be created in it any more.
  [[nodiscard]] Status Remove();

 private:
  Staging(int parent, Fd fd, std::string name, std::string shown, const struct stat& st)
      : parent_(parent), fd_(std::move(fd)), name_(std::move(name)), shown_(std::move(shown)), id_(st) {}
  [[nodiscard]] Status Empty() const;

  int parent_ = -1;  // borrowed
  Fd fd_;
  std::string name_;
  std::string shown_;
  struct stat id_ {};
};

}  // namespace vaulton::fs
