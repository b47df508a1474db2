#pragma once

#include <cstddef>
#include <functional>

namespace ostrel::gui {

// Runs work on a new thread with a stack of stack_bytes and waits for it to end. Returns false,
// without running work, when such a thread cannot be created. Work must not throw.
bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace ostrel::gui
