#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

// The tar reader's own handles, used only through the functions below; its headers stay
// inside the files that read tarballs.
struct archive;
struct archive_entry;

namespace ombrelyte::selfupdate {

// The system's tar reader. It is loaded only while a tarball is read, at most every twelve
// hours, because linking it would load it and its compression and XML libraries into every
// run of the program.
inline constexpr const char* kTarLibraryName = "libarchive.so.13";

// The functions of the tar reader that the tarball code calls, with the signatures of its
// header (tar_library.cc checks each against it).
struct TarFunctions {
  archive* (*readNew)();
  int (*readFree)(archive*);
  int (*supportFilterGzip)(archive*);
  int (*supportFormatTar)(archive*);
  int (*openFilename)(archive*, const char* filename, std::size_t blockSize);
  int (*nextHeader)(archive*, archive_entry**);
  int (*dataBlock)(archive*, const void** buffer, std::size_t* size, std::int64_t* offset);
  const char* (*errorString)(archive*);
  std::int64_t (*filterBytes)(archive*, int filter);
  int (*filterCode)(archive*, int filter);
  mode_t (*entryFiletype)(archive_entry*);
  const char* (*entryHardlink)(archive_entry*);
  int (*entrySparseCount)(archive_entry*);
  const char* (*entryPathname)(archive_entry*);
  int (*entrySizeIsSet)(archive_entry*);
  std::int64_t (*entrySize)(archive_entry*);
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
