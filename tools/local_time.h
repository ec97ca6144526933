// The local time of a moment, thread-safe: localtime_r on POSIX,
// localtime_s on Windows (posix/ or win/local_time.cpp).
#pragma once

#include <ctime>

namespace kepcom {

std::tm LocalTime(std::time_t Moment);

}  // namespace kepcom
