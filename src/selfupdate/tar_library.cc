#include "selfupdate/tar_library.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <type_traits>

#include <utility>

namespace ombrelyte::selfupdate {
namespace {

std::unexpected<Error> loaderError() {
  const char* text = ::dlerror();
  return fail(std::string("tar-Bibliothek nicht ladbar: ") + (text != nullptr ? text : "?"));
}

// The table's types must be the header's, or a call through them would be undefined.
#define OMBRELYTE_SAME_TYPE(field, function) \
  static_assert(std::is_same_v<decltype(TarFunctions::field), decltype(&function)>, #function)
OMBRELYTE_SAME_TYPE(readNew, archive_read_new);
OMBRELYTE_SAME_TYPE(readFree, archive_read_free);
OMBRELYTE_SAME_TYPE(supportFilterGzip, archive_read_support_filter_gzip);
OMBRELYTE_SAME_TYPE(supportFormatTar, archive_read_support_format_tar);
OMBRELYTE_SAME_TYPE(openFilename, archive_read_open_filename);
OMBRELYTE_SAME_TYPE(nextHeader, archive_read_next_header);
OMBRELYTE_SAME_TYPE(dataBlock, archive_read_data_block);
OMBRELYTE_SAME_TYPE(errorString, archive_error_string);
OMBRELYTE_SAME_TYPE(filterBytes, archive_filter_bytes);
OMBRELYTE_SAME_TYPE(filterCode, archive_filter_code);
OMBRELYTE_SAME_TYPE(entryFiletype, archive_entry_filetype);
OMBRELYTE_SAME_TYPE(entryHardlink, archive_entry_hardlink);
OMBRELYTE_SAME_TYPE(entrySparseCount, archive_entry_sparse_count);
OMBRELYTE_SAME_TYPE(entryPathname, archive_entry_pathname);
OMBRELYTE_SAME_TYPE(entrySizeIsSet, archive_entry_size_is_set);
OMBRELYTE_SAME_TYPE(entrySize, archive_entry_size);
#undef OMBRELYTE_SAME_TYPE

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
