// The system's error number after a failed call.
#pragma once

#include <cerrno>

// errno, or EIO when the library left it unset, so that a failure never reads as success.
inline int last_error() {
    return errno != 0 ? errno : EIO;
}
