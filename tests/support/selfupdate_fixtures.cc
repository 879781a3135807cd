/*
 * Builds tar archives in memory with libarchive, puts test scripts ahead of the system's programs
 * on PATH, and polls /proc for the end of a process. FakePrograms changes the environment of the
 * whole process, so nested instances have to end in reverse order of creation. It holds its
 * directory by reference, and that directory must outlive it.
 */
#include "support/selfupdate_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ombrelyte::test {

std::string makeTarball(const std::vector<TarEntry>& entries, bool gzip) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_ustar(a.get());
  if (gzip) {
    archive_write_add_filter_gzip(a.get());
    // Large runs of zeros are the point of some archives; the fastest level keeps them quick.
    archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1");
  }
  // Leaves the last output block unpadded, so that no filler follows the end of the archive.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // libarchive hands back the &out given to archive_write_open as `self`; returning n reports the
  // whole piece as consumed.
  const auto onWrite = [](archive*, void* self, const void* data, size_t n) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a.get(), &out, nullptr, onWrite, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  const std::string zeros(1 << 20, '\0');
  for (const TarEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    switch (e.type) {
      case TarEntry::Type::kFile:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0755);
        // The size goes into the header, ahead of the data, so it has to count both the content
        // and the zeros that are written later.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size() + e.zeros));
        break;
      case TarEntry::Type::kDirectory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case TarEntry::Type::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.target.c_str());
        break;
      case TarEntry::Type::kHardlink:
        // A hard link is a regular entry that names its target; it gets no size and no data of its
        // own.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.target.c_str());
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a.get()));
    }
    if (e.type == TarEntry::Type::kFile) {
      archive_write_data(a.get(), e.content.data(), e.content.size());
      // Reuses the one 1 MiB buffer: 2.5 MiB of zeros take two full writes and one of half a MiB.
      for (std::size_t left = e.zeros; left > 0;) {
        const std::size_t n = std::min(left, zeros.size());
        archive_write_data(a.get(), zeros.data(), n);
        left -= n;
      }
    }
  }
  // Flushes the end-of-archive marker and the compressor into `out` before it is returned; the
  // deleter would do so only after the return value is formed.
  archive_write_close(a.get());
  return out;
}

FakePrograms::FakePrograms(const test::TempDir& dir) : dir_(dir) {
  const char* path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  oldPath_ = path != nullptr ? path : "";
  ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
}

FakePrograms::~FakePrograms() { ::setenv("PATH", oldPath_.c_str(), 1); }

void FakePrograms::add(const std::string& name, const std::string& scriptBody) const {
  dir_.write(name, "#!/bin/sh\n" + scriptBody + "\n", 0755);
}

bool processEnds(const std::string& pid) {
  // 100 rounds of 20 ms make up the two seconds.
  for (int i = 0; i < 100; ++i) {
    const std::string stat = readFile("/proc/" + pid + "/stat").value_or("");
    // The state letter follows the command name in parentheses, as in "123 (sh) Z 1". A process
    // that is gone has no stat file, which reads as empty here.
    if (stat.empty() || stat.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace ombrelyte::test
