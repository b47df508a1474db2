#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace ostrel::rt {

// The task runtime: a small pool of worker threads. Every task gets a strand of its own.
class Runtime {
 public:
  explicit Runtime(unsigned threads = default_threads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return pool_.get_executor(); }

  // Stops the workers; pending work is abandoned.
  void stop();

  static unsigned default_threads();

 private:
  asio::thread_pool pool_;
};

}  // namespace ostrel::rt
