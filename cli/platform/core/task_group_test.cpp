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
      // Still running when the destructor starts waiting.
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(group.start([&] { ran.fetch_add(1); }));
      ran.fetch_add(1);
    }));
  }
  EXPECT_EQ(ran.load(), 2);
}

// What a task holds goes before the task counts as finished, so a start that
// joins finished tasks never waits on, or deadlocks with, the destructor of
// something a task captured — here one that starts a task of its own.
TEST(TaskGroup, ATaskIsFinishedOnlyOnceWhatItHeldIsGone) {
  std::atomic<int> ran{0};
  std::latch releasing(1);
  struct StartsOnRelease {
    TaskGroup* group;
    std::atomic<int>* ran;
    std::latch* releasing;
    bool moved = false;
    StartsOnRelease(TaskGroup* g, std::atomic<int>* r, std::latch* l) : group(g), ran(r), releasing(l) {}
    StartsOnRelease(StartsOnRelease&& o) noexcept : group(o.group), ran(o.ran), releasing(o.releasing) {
      o.moved = true;
    }
    ~StartsOnRelease() {
      if (moved) return;
      releasing->count_down();
      // Long enough for the start below to find the task, were it marked finished.
      std::this_thread::sleep_for(50ms);
      (void)group->start([r = ran] { r->fetch_add(1); });
    }
  };
  TaskGroup group;
  ASSERT_TRUE(group.start([held = StartsOnRelease(&group, &ran, &releasing)] {}));
  releasing.wait();
  ASSERT_TRUE(group.start([&] { ran.fetch_add(1); }));
  group.join_all();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace vorn
