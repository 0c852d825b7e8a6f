// Points where a test may hold the running process still, so that a race it
// means to show happens every time, at the same moment.
//
// VAULTON_TEST_STOP="<point>:<fifo>" makes the process, the first time it
// reaches `point`, open the FIFO for writing, write `detail` and a line end,
// close it, then open it for reading and wait for its end of file. Without
// the variable (or at any other point, or a second time) it does nothing.
// Anything at that path but a FIFO is left alone; nothing else is read from
// the environment, and nothing is run.
//
// Points:
//   "created"       RAM mode: the mount folder exists, nothing is open on it
//   "opened"        RAM mode: its descriptor is held, nothing is mounted yet
//   "guarded"       RAM mode: the guardian runs (`detail`: its process ID)
//   "read"          a file being encrypted: its first block has been read
//                   and more follow
//   "staged"        an extraction: its private staging folder is made and
//                   open, nothing is in it yet (`detail`: its name)
//   "extract-entry" an extraction: its first entry is about to be written
//   "before-remove" a source is about to be checked and removed
//   "before-replace" a finished file is about to be compared with the one
//                   it replaces
#pragma once

#include <string_view>

namespace vaulton::testpoint {

void Stop(std::string_view point, std::string_view detail = {});

}  // namespace vaulton::testpoint
