#include "selfupdate/tar_library.h"

#include <dlfcn.h>

#include <utility>

namespace ombrelyte::selfupdate {
namespace {

std::unexpected<Error> loaderError() {
  const char* text = ::dlerror();
  return fail(std::string("tar-Bibliothek nicht ladbar: ") + (text != nullptr ? text : "?"));
}

template <typename Function>
bool resolve(void* handle, const char* symbol, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(handle, symbol));
  return function != nullptr;
}

}  // namespace

void TarLibrary::Closer::operator()(void* handle) const { ::dlclose(handle); }

Result<TarLibrary> TarLibrary::load(const std::string& name) {
  ::dlerror();
  // Local binding: the reader's symbols stay out of the program's namespace.
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return loaderError();
  std::unique_ptr<void, Closer> handle(h);
  TarFunctions f{};
  const bool complete = resolve(h, "archive_read_new", f.readNew) &&
                        resolve(h, "archive_read_free", f.readFree) &&
                        resolve(h, "archive_read_support_filter_gzip", f.supportFilterGzip) &&
                        resolve(h, "archive_read_support_format_tar", f.supportFormatTar) &&
                        resolve(h, "archive_read_open_filename", f.openFilename) &&
                        resolve(h, "archive_read_next_header", f.nextHeader) &&
                        resolve(h, "archive_read_data_block", f.dataBlock) &&
                        resolve(h, "archive_error_string", f.errorString) &&
                        resolve(h, "archive_filter_bytes", f.filterBytes) &&
                        resolve(h, "archive_filter_code", f.filterCode) &&
                        resolve(h, "archive_entry_filetype", f.entryFiletype) &&
                        resolve(h, "archive_entry_hardlink", f.entryHardlink) &&
                        resolve(h, "archive_entry_sparse_count", f.entrySparseCount) &&
                        resolve(h, "archive_entry_pathname", f.entryPathname) &&
                        resolve(h, "archive_entry_size_is_set", f.entrySizeIsSet) &&
                        resolve(h, "archive_entry_size", f.entrySize);
  if (!complete) return loaderError();
  return TarLibrary(std::move(handle), f);
}

}  // namespace ombrelyte::selfupdate
