// Threads for work that comes and goes — one per accepted connection — kept
// only while they run: each start joins the ones that have finished, so a long
// life of short tasks does not pile them up, and join_all() waits for the rest.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace vorn {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join_all(); }

  // Runs `work`, which must not throw, on a thread of its own; false when no
  // thread could be made, or no memory for the task (the work is dropped then,
  // not run). Safe from any thread, the tasks included.
  template <class Work>
  bool start(Work&& work) {
    try {
      std::move_only_function<void()> task(std::forward<Work>(work));
      return start_work(task);
    } catch (...) {
      return false;
    }
  }

  // Waits for every task, those that tasks start while it waits included.
  void join_all();

 private:
  bool start_work(std::move_only_function<void()>& work);

  struct Task {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace vorn
