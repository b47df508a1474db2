#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace ostrel::gui {

// The one way work from other threads reaches the GTK thread: it runs on the default GLib main
// context, in the order it was posted. Posting never runs the work inline, even when no loop is
// running yet; it waits for the loop.
class MainThread {
 public:
  MainThread() = default;
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // May be called from any thread.
  void post(std::function<void()> work);

  // Runs everything posted so far; the idle source calls it on the main context.
  void run_pending();

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
  unsigned source_id_ = 0;
  bool closed_ = false;
};

}  // namespace ostrel::gui
