#include "main_thread.hpp"

#include <glib.h>

#include <utility>

namespace ostrel::gui {

namespace {

gboolean on_idle(gpointer self) {
  static_cast<MainThread*>(self)->run_pending();
  return G_SOURCE_REMOVE;
}

}  // namespace

MainThread::~MainThread() {
  std::vector<std::function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left.swap(queue_);
    if (source_id_ != 0) g_source_remove(source_id_);
  }
  // Work destroyed here may post more; that is dropped.
}

void MainThread::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  queue_.push_back(std::move(work));
  // g_main_context_invoke would run the work right here when no thread owns the context yet;
  // an idle source always waits for the loop.
  if (source_id_ == 0) source_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_idle, this, nullptr);
}

void MainThread::run_pending() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    source_id_ = 0;
  }
  for (auto& work : batch) work();
}

}  // namespace ostrel::gui
