#include "platform/core/task_group.hpp"

#include <utility>

namespace vorn {

bool TaskGroup::start_work(std::move_only_function<void()>& work) {
  std::lock_guard lock(mu_);
  // A task marks itself done only after its work and everything the work held
  // are gone, so joining it under the lock waits for nothing but its exit.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    auto& slot = tasks_.emplace_back();
    try {
      slot.thread = std::thread([this, &slot, work = std::move(work)]() mutable {
        {
          auto run = std::move(work);
          run();
        }
        std::lock_guard done_lock(mu_);
        slot.done = true;
      });
    } catch (...) {
      tasks_.pop_back();
      throw;
    }
  } catch (...) {
    return false;
  }
  return true;
}

void TaskGroup::join_all() {
  // Until none is left: a task may start another while the first ones are joined.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
  }
}

}  // namespace vorn
