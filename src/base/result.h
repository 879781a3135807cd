#pragma once

#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ombrelyte {

// A failure as a value: its text is what the user or the log sees. Texts of the platform
// and of libraries pass through untranslated; our own are finished German sentences.
struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Success without a value, or an Error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// A failed call into the platform, worded like "open /etc/ombrelyte/config.json: Permission
// denied": what was attempted on what, then the platform's text for the error number.
inline Error systemError(std::string_view what, int errnum) {
  return Error{std::string(what) + ": " + std::strerror(errnum)};
}

}  // namespace ombrelyte
