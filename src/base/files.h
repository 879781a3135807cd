#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace ombrelyte {

// A failed file operation: the platform's error number and its text, worded like
// "open /etc/ombrelyte/config.json: Permission denied".
struct FileError {
  int errnum = 0;
  std::string message;
};

// Largest configuration, address cache or status file read.
inline constexpr std::size_t kMaxRecordFileBytes = 1024 * 1024;

// The whole content of a regular file of at most maxBytes bytes.
//
// Contract: never blocks on a FIFO and never holds more than maxBytes + 1 bytes. A directory
// is "read <path>: Is a directory" (EISDIR), any other file that is not regular "read <path>:
// Not a regular file" (EINVAL), a larger file "read <path>: File too large" (EFBIG), a failed
// allocation "read <path>: Cannot allocate memory" (ENOMEM); other errors as the platform
// words them.
std::expected<std::string, FileError> readBoundedFile(const std::string& path,
                                                      std::size_t maxBytes);

// Replaces `path` in one step: a fresh temporary file "." + name + "." + random number in the
// same directory (missing directories created 0755), written, flushed to disk, closed, set to
// exactly `mode` (whatever the umask) and renamed over the target. On any failure the
// temporary file is removed and the target left as it was; the first error is returned.
// When `check` is given, it runs on the finished temporary file (written, flushed, closed,
// with its mode) right before the rename; its error is returned like any other and the
// target stays as it was.
//
// The temporary file is locked (flock, exclusive) from its creation until it is renamed or
// removed, through a read-only descriptor that the check is given as `lockFd`: a process the
// check starts on the file gets it (see ProcessSpec::heldFd), so that the lock lasts as long
// as that process too, even when ours is killed meanwhile. A lock that can be taken means
// that nobody uses the file any more (see removeLeftoverTemporaryFiles).
using TempFileCheck = std::function<Status(const std::string& tempPath, int lockFd)>;
Status writeFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                           const TempFileCheck& check = {});

// Whether `name` is one that writeFileAtomically gives a temporary file for a target named
// `targetName` in the same folder: "." + targetName + "." + a decimal number.
bool isTemporaryFileNameFor(std::string_view name, std::string_view targetName);

// Removes the temporary files that writeFileAtomically left beside `path` when its process
// ended before it could: the entries of that folder named as isTemporaryFileNameFor says
// that are regular files of this user with one link, whose lock nobody holds, other than the
// target itself and the running program's file. Nothing else is touched: no symbolic link is
// followed, no other folder entered. Stops as soon as `ctx` is cancelled (the rest waits for
// the next call); failures are ignored.
void removeLeftoverTemporaryFiles(const Context& ctx, const std::string& path);

}  // namespace ombrelyte
