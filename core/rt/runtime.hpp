#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace ostrel::rt {

// The task runtime: one thread, the executor every task runs on. Tasks share it by taking turns
// at their waits, so state that only tasks touch needs no lock; anything another thread wants of
// them is posted here. The product and every test run on this same runtime.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return pool_.get_executor(); }

  // Stops the thread; pending work is abandoned.
  void stop();

 private:
  asio::thread_pool pool_;
};

}  // namespace ostrel::rt
