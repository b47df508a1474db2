#pragma once

#include <cstddef>

namespace ostrel::testing {

// Allocations made so far through operator new by the calling thread: compare two readings.
// Linking this replaces every form of operator new and delete, all on malloc and free, so the
// pairs stay matched (the sanitizers check that too).
std::size_t thread_allocations();

}  // namespace ostrel::testing
