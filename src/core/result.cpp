/*
 * Turns an errno value into an Error, with ENOENT and EEXIST given their own codes and others Io.
 */
#include "core/result.h"

#include <cerrno>
#include <cstring>

namespace rv {

Error errnoError(std::string_view what, int err) {
  ErrorCode code = ErrorCode::Io;
  if (err == ENOENT) code = ErrorCode::NotFound;
  if (err == EEXIST) code = ErrorCode::Exists;
  return Error(fmt::format("{}: {}", what, std::strerror(err)), code);
}

}  // namespace rv
