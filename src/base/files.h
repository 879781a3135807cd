#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrelyte {

// A failed file operation: the platform's error number and its text, worded like
// "open /etc/ombrelyte/config.json: Permission denied".
struct FileError {
  int errnum = 0;
  std::string message;
};

// The whole content of a file.
std::expected<std::string, FileError> readFile(const std::string& path);

// Replaces `path` in one step: a fresh temporary file "." + name + "." + random number in the
// same directory (missing directories created 0755), written, flushed to disk, closed, set to
// exactly `mode` (whatever the umask) and renamed over the target. On any failure the
// temporary file is removed and the target left as it was; the first error is returned.
Status writeFileAtomically(const std::string& path, std::string_view data, mode_t mode);

}  // namespace ombrelyte
