#pragma once

#include <expected>
#include <string>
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

}  // namespace ombrelyte
