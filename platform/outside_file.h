// Reading a small file that someone else writes: configuration, resolver
// state. Such a file may be anything by the time we open it, so the reader
// never waits on the open (a FIFO, a terminal or a device is refused, not
// waited for), reads only a regular file, and never more than a cap.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The whole content of the regular file at path (symlinks are followed).
// False, with *text empty, when the file is absent, is not a regular file,
// cannot be read, or holds more than maxBytes.
bool readOutsideFile(const std::string& path, std::size_t maxBytes, std::string* text);

}  // namespace platform
