#include "selfupdate/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "selfupdate/tar_library.h"
#include "selfupdate/version_probe.h"

namespace ombrelyte::selfupdate {
namespace {

constexpr std::string_view kBinaryName = "ombrelyte-client";

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::unexpected<Error> archiveError(const TarFunctions& lib, archive* a) {
  const char* text = lib.errorString(a);
  return fail(text != nullptr ? text : "Archivfehler");
}

std::string_view lastPathElement(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isTheBinary(const TarFunctions& lib, archive_entry* entry) {
  if (lib.entryFiletype(entry) != AE_IFREG) return false;
  // A hard link is reported as a regular file that names its target; a sparse file has a
  // type of its own in the archive.
  if (lib.entryHardlink(entry) != nullptr || lib.entrySparseCount(entry) > 0) return false;
  const char* name = lib.entryPathname(entry);
  return name != nullptr && lastPathElement(name) == kBinaryName;
}

// Whether `grow` ran without running out of memory.
template <typename Grow>
bool grew(Grow grow) {
  try {
    grow();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::optional<std::string> resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string result(real);
  ::free(real);
  return result;
}

// The file `executable` names, symbolic links resolved. Once the running program's file was
// replaced on disk (by mv, install or an unpacked tarball), /proc/self/exe names the old
// inode as "<path> (deleted)"; the program is then installed at that path again.
Result<std::string> installedPath(const std::string& executable) {
  if (auto path = resolved(executable)) return *path;
  const int realpathError = errno;
  constexpr std::string_view kDeleted = " (deleted)";
  char link[PATH_MAX];
  const ssize_t n = ::readlink(executable.c_str(), link, sizeof link);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof link) {
    const std::string_view text(link, static_cast<std::size_t>(n));
    if (text.ends_with(kDeleted)) {
      if (auto path = resolved(std::string(text.substr(0, text.size() - kDeleted.size())))) {
        return *path;
      }
    }
  }
  return std::unexpected(systemError("realpath " + executable, realpathError));
}

}  // namespace

Result<std::string> extractBinary(const std::string& path, const ExtractLimits& limits,
                                  const std::string& tarLibrary) {
  const auto loaded = TarLibrary::load(tarLibrary);
  if (!loaded) return std::unexpected(loaded.error());
  const TarFunctions& lib = **loaded;
  ArchivePtr a(lib.readNew(), lib.readFree);
  if (!a) return fail("Archivleser nicht verfügbar");
  lib.supportFilterGzip(a.get());
  lib.supportFormatTar(a.get());
  if (lib.openFilename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    return archiveError(lib, a.get());
  }

  // Entry data is pulled here block by block rather than skipped by the reader, so that the
  // uncompressed stream is measured at every step, headers included.
  const auto tooMuch = [&] {
    return lib.filterBytes(a.get(), 0) > static_cast<la_int64_t>(limits.maxInflatedBytes);
  };
  const auto inflatedError = [&] {
    return fail("Tarball entpackt mehr als " + std::to_string(limits.maxInflatedBytes) + " Bytes");
  };
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = lib.nextHeader(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return fail("Tarball enthält keine ombrelyte-client-Binary");
    if (rc < ARCHIVE_WARN) return archiveError(lib, a.get());
    if (tooMuch()) return inflatedError();
    // The reader passes uncompressed data through as well; a package is gzip-compressed.
    if (lib.filterCode(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return fail("Paket ist kein gzip-komprimiertes tar-Archiv");
    }
    const bool wanted = isTheBinary(lib, entry);

    // Up to maxBinaryBytes are held; a machine short of memory fails the update, not the
    // daemon.
    std::string content;
    if (wanted && lib.entrySizeIsSet(entry) && !grew([&] {
          content.reserve(static_cast<std::size_t>(std::clamp<la_int64_t>(
              lib.entrySize(entry), 0, static_cast<la_int64_t>(limits.maxBinaryBytes))));
        })) {
      return fail(std::strerror(ENOMEM));
    }
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;  // contiguous for entries that are not sparse
      const int dataRc = lib.dataBlock(a.get(), &block, &size, &offset);
      if (dataRc == ARCHIVE_EOF) break;
      if (dataRc < ARCHIVE_WARN) return archiveError(lib, a.get());
      if (tooMuch()) return inflatedError();
      if (!wanted) continue;
      // A cut executable would install as a broken program, so a larger one is refused.
      if (size > limits.maxBinaryBytes - content.size()) {
        return fail("ombrelyte-client im Tarball ist größer als " +
                    std::to_string(limits.maxBinaryBytes) + " Bytes");
      }
      if (!grew([&] { content.append(static_cast<const char*>(block), size); })) {
        return fail(std::strerror(ENOMEM));
      }
    }
    if (wanted) return content;
  }
}

Status replaceBinaryAt(const Context& ctx, const std::string& path, const std::string& executable,
                       const std::string& version) {
  auto target = installedPath(executable);
  if (!target) return std::unexpected(target.error());

  auto content = extractBinary(path);
  if (!content) return std::unexpected(content.error());
  // A temporary file beside the target (0600 while written), flushed to disk, set to 0755,
  // asked for its version and renamed over the target in one step; removed on every failure.
  // The candidate holds the file's lock while it runs: should we be killed meanwhile, the
  // sweep at the next start leaves the file alone until the candidate has ended.
  return writeFileAtomically(*target, *content, 0755,
                             [&](const std::string& candidate, int lockFd) {
                               return checkReportedVersion(ctx, candidate, version, lockFd);
                             });
}

void removeLeftoverCandidates(const Context& ctx, const std::string& executable) {
  const auto target = installedPath(executable);
  if (target) removeLeftoverTemporaryFiles(ctx, *target);
}

}  // namespace ombrelyte::selfupdate
