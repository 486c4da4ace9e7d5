// The OS's reason for a failure as the service's lower-case error text.
#pragma once

#include <string>

namespace mcpbridge::platform::detail {

#ifdef _WIN32
// FormatMessage's text for a Win32 error code, lower case, without the trailing period.
std::string systemErrorText(unsigned long code);
#else
// The C library's description of an errno value, lower case ("no such file or directory"),
// independent of the locale.
std::string systemErrorText(int err);
#endif

}  // namespace mcpbridge::platform::detail
