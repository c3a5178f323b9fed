#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "platform/net/dial.hpp"

namespace vorn::net::detail {
namespace {

using namespace std::chrono_literals;

// A handler that throws on the I/O thread takes the step waiting on it with
// it: the thread's loop goes on, and the step's caller gets an answer instead
// of waiting for ever.
TEST(IoThreadSteps, AStepLostToAThrowingHandlerStillAnswersItsCaller) {
  auto ctx = Context::background().with_timeout(20s);  // only a bound for a caller left waiting
  auto conn = std::make_shared<Conn>(IoThread::context());
  auto lost = run_step<void>(ctx, conn, []() -> asio::awaitable<Result<void>> {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [](auto handler) {
          asio::post(IoThread::context(), [h = std::move(handler)]() mutable {
            throw std::runtime_error("a handler failed");
          });
        },
        asio::use_awaitable);
    co_return ok();
  });
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().text(), "internal failure in the HTTP client");
  EXPECT_FALSE(ctx.done());

  // The connection is not used again; the thread serves the next step.
  auto next = run_step<void>(ctx, conn, []() -> asio::awaitable<Result<void>> { co_return ok(); });
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text(), "use of closed network connection");
  auto fresh = std::make_shared<Conn>(IoThread::context());
  auto served = run_step<int>(ctx, fresh, []() -> asio::awaitable<Result<int>> { co_return 7; });
  ASSERT_TRUE(served.has_value()) << served.error().text();
  EXPECT_EQ(*served, 7);
}

}  // namespace
}  // namespace vorn::net::detail
