// The system's words for a Win32 or Winsock error code, on one line (as
// strerror's are on POSIX), for the door's one-line reports.
#pragma once

#include <cstdint>
#include <string>

namespace host::win32 {

std::string error_text(uint32_t code);

}  // namespace host::win32
