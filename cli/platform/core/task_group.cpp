#include "platform/core/task_group.hpp"

#include <utility>

namespace vorn {

bool TaskGroup::start(std::move_only_function<void()> work) {
  std::lock_guard lock(mu_);
  // A task marked done has nothing left but its thread's exit, so joining it
  // under the lock is brief.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto& slot = tasks_.emplace_back();
  try {
    slot.thread = std::thread([this, &slot, work = std::move(work)]() mutable {
      work();
      std::lock_guard done_lock(mu_);
      slot.done = true;
    });
  } catch (...) {
    tasks_.pop_back();
    return false;
  }
  return true;
}

void TaskGroup::join_all() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

}  // namespace vorn
