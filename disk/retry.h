// The one helper that repeats a system call interrupted by a signal. Never used for close():
// on Linux the descriptor is gone even when close reports EINTR.
#pragma once
#include <cerrno>

template <typename Call>
auto retryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}
