#include "platform/core/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <string>

namespace vorn {
namespace {

using namespace std::chrono_literals;

// The process's mapped memory in KiB: an exited thread that nobody joined
// keeps its stack mapped.
long mapped_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

TEST(TaskGroup, JoinAllWaitsForRunningTasks) {
  std::atomic<int> finished{0};
  TaskGroup group;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(group.start([&] {
      std::this_thread::sleep_for(20ms);
      finished.fetch_add(1);
    }));
  }
  group.join_all();
  EXPECT_EQ(finished.load(), 8);
}

TEST(TaskGroup, FinishedTasksAreJoinedAsNewOnesStart) {
  TaskGroup group;
  const long before = mapped_kib();
  for (int i = 0; i < 2000; ++i) {
    std::latch done(1);
    ASSERT_TRUE(group.start([&] { done.count_down(); }));
    done.wait();
  }
  // Two thousand unjoined stacks would map gigabytes.
  EXPECT_LT(mapped_kib() - before, 256 * 1024);
  group.join_all();
}

TEST(TaskGroup, TasksStartedByTasksAreWaitedForByTheDestructor) {
  std::atomic<int> ran{0};
  {
    TaskGroup group;
    ASSERT_TRUE(group.start([&] {
      ran.fetch_add(1);
      (void)group.start([&] {
        std::this_thread::sleep_for(20ms);
        ran.fetch_add(1);
      });
    }));
    group.join_all();
  }
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace vorn
