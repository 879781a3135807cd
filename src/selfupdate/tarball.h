#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "selfupdate/tar_library.h"

namespace ombrelyte::selfupdate {

// Largest package read from the download site, and largest executable taken from a tarball.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{128} * 1024 * 1024;
// Most bytes of uncompressed tar stream read in the search for the executable (headers and
// skipped entries included), so that a small archive that inflates to gigabytes ends quickly.
inline constexpr std::size_t kMaxInflatedBytes = 2 * kMaxPackageBytes;

struct ExtractLimits {
  std::size_t maxBinaryBytes = kMaxPackageBytes;
  std::size_t maxInflatedBytes = kMaxInflatedBytes;
};

// The content of the first regular file named "ombrelyte-client" (as the last element of its
// path; directories, symbolic and hard links of that name do not count) in a gzip-compressed
// tar archive, read in memory only by the tar library `tarLibrary`, loaded for this call.
//
// Contract: reading stops at maxBinaryBytes of content; a larger executable is an error, never
// returned cut. No such entry: the error "Tarball enthält keine ombrelyte-client-Binary".
// More than maxInflatedBytes of uncompressed stream is an error; so are a damaged stream or
// archive and an unreadable file, with the archive reader's text, and a tar library that
// cannot be loaded (see TarLibrary::load).
Result<std::string> extractBinary(const std::string& path, const ExtractLimits& limits = {},
                                  const std::string& tarLibrary = kTarLibraryName);

// Replaces the program at `executable` (its symbolic links resolved, so a link stays a link)
// with the executable from the tarball at `path`: a temporary file beside it, mode 0755, one
// rename. Before the rename nothing of the installed program changes; on failure the
// temporary file is gone. A link such as /proc/self/exe that names a replaced file
// ("<path> (deleted)") stands for the path the program was started from.
//
// Contract: the rename happens only when the new file, run with `version` as its argument,
// prints exactly `version` (see checkReportedVersion); an empty, foreign or other program
// never replaces the running one. Cancelling `ctx` while the new file runs kills it (with its
// process group) and fails the replacement, so a stop leaves neither the temporary file nor
// the candidate behind.
Status replaceBinaryAt(const Context& ctx, const std::string& path, const std::string& executable,
                       const std::string& version);

// Removes the temporary files that replaceBinaryAt left beside the program at `executable`
// (resolved as there) when the daemon was killed meanwhile, such as ".ombrelyte-client.123":
// see removeLeftoverTemporaryFiles. One whose candidate still runs (orphaned by the kill)
// stays until the candidate has ended. Stops as soon as `ctx` is cancelled.
void removeLeftoverCandidates(const Context& ctx, const std::string& executable);

}  // namespace ombrelyte::selfupdate
