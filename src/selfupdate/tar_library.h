#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace ombrelyte::selfupdate {

// The system's tar reader. It is loaded only while a tarball is read, at most every twelve
// hours, because linking it would load it and its compression and XML libraries into every
// run of the program.
inline constexpr const char* kTarLibraryName = "libarchive.so.13";

// The functions of the tar reader that the tarball code calls.
struct TarFunctions {
  decltype(&archive_read_new) readNew;
  decltype(&archive_read_free) readFree;
  decltype(&archive_read_support_filter_gzip) supportFilterGzip;
  decltype(&archive_read_support_format_tar) supportFormatTar;
  decltype(&archive_read_open_filename) openFilename;
  decltype(&archive_read_next_header) nextHeader;
  decltype(&archive_read_data_block) dataBlock;
  decltype(&archive_error_string) errorString;
  decltype(&archive_filter_bytes) filterBytes;
  decltype(&archive_filter_code) filterCode;
  decltype(&archive_entry_filetype) entryFiletype;
  decltype(&archive_entry_hardlink) entryHardlink;
  decltype(&archive_entry_sparse_count) entrySparseCount;
  decltype(&archive_entry_pathname) entryPathname;
  decltype(&archive_entry_size_is_set) entrySizeIsSet;
  decltype(&archive_entry_size) entrySize;
};

// The loaded library; unloaded with this object.
class TarLibrary {
 public:
  // Contract: a library that is missing, is no loadable object or lacks one of the functions
  // is the error "tar-Bibliothek nicht ladbar: " followed by the dynamic loader's text (which
  // names the file and, where it applies, the missing function).
  static Result<TarLibrary> load(const std::string& name = kTarLibraryName);

  const TarFunctions& operator*() const { return functions_; }
  const TarFunctions* operator->() const { return &functions_; }

 private:
  struct Closer {
    void operator()(void* handle) const;
  };
  TarLibrary(std::unique_ptr<void, Closer> handle, TarFunctions functions)
      : handle_(std::move(handle)), functions_(functions) {}

  std::unique_ptr<void, Closer> handle_;
  TarFunctions functions_;
};

}  // namespace ombrelyte::selfupdate
