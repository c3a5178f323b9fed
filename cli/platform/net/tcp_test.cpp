/*
 * Checks the loopback TCP layer end to end over real sockets: data both ways, the end of the
 * stream, port reuse, and how shutdown, cancellation and a shortage of descriptors end or outlast
 * blocked calls. Blocked calls are ended by a second thread that sleeps 50 ms before acting, so
 * the call under test is already waiting.
 */
#include "platform/net/tcp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace vorn::net {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<TcpListener> listen_any() {
  // Port 0 lets the system pick a free port; on failure the test records it and nullptr is
  // returned.
  auto l = TcpListener::listen_loopback(0);
  EXPECT_TRUE(l.has_value()) << l.error().text();
  return l ? std::move(*l) : nullptr;
}

struct Pair {
  std::unique_ptr<TcpConnection> client, server;
};

Pair connected(TcpListener& l) {
  Pair p;
  // Dialling first works on one thread: the kernel completes the handshake into the backlog, so
  // the accept that follows returns at once.
  auto c = dial_loopback(Context::background(), l.port());
  EXPECT_TRUE(c.has_value()) << c.error().text();
  auto s = l.accept(Context::background());
  EXPECT_TRUE(s.has_value()) << s.error().text();
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

std::string read_some(TcpConnection& c, const Context& ctx = Context::background()) {
  char buf[256];
  auto n = c.read(ctx, buf);
  EXPECT_TRUE(n.has_value()) << n.error().text();
  return n ? std::string(buf, *n) : std::string();
}

TEST(Tcp, BytesBothWaysAndTheEndOfTheStream) {
  auto l = listen_any();
  ASSERT_TRUE(l);
  EXPECT_GT(l->port(), 0);
  auto p = connected(*l);
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->write(Context::background(), "ping").has_value());
  EXPECT_EQ(read_some(*p.server), "ping");
  // More than the socket buffers hold: the write waits for the reader.
  Status written;
  // 1 << 20 is 1048576 bytes, more than the socket buffers hold, so the writer blocks in poll
  // until the loop below has drained enough.
  std::thread writer([&] { written = p.server->write(Context::background(), std::string(1 << 20, 'x')); });
  std::size_t got = 0;
  char buf[65536];
  while (got < (1u << 20)) {
    auto n = p.client->read(Context::background(), buf);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  writer.join();
  EXPECT_TRUE(written.has_value());
  // Destroying the server closes its descriptor, so the client's next read returns 0.
  p.server.reset();
  auto end = p.client->read(Context::background(), buf);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
  // Nothing vorn starts inherits them.
  EXPECT_TRUE(::fcntl(p.client->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(Tcp, AFixedPortCanBeListenedOnAgainAtOnce) {
  int port = 0;
  {
    auto l = listen_any();
    ASSERT_TRUE(l);
    port = l->port();
    // The listener and both connections close at the end of this block.
    auto p = connected(*l);  // leaves the port in TIME_WAIT once closed
  }
  auto again = TcpListener::listen_loopback(port);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ((*again)->port(), port);
  // SO_REUSEADDR does not allow a second listener while the first still holds the port.
  auto taken = TcpListener::listen_loopback(port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": address already in use");
}

TEST(Tcp, ShutdownAndCancellationEndBlockedReads) {
  auto l = listen_any();
  ASSERT_TRUE(l);
  auto p = connected(*l);
  ASSERT_TRUE(p.client && p.server);

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    p.server->shutdown();
  });
  char buf[16];
  // A shutdown while this read waits ends it with 0 bytes, not an error.
  auto n = p.server->read(Context::background(), buf);
  stopper.join();
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 0u);
  // The peer sees the end too, and writes on the shut-down side fail.
  auto peer = p.client->read(Context::background(), buf);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(*peer, 0u);
  // Writing after SHUT_RDWR fails with an error instead of raising SIGPIPE.
  EXPECT_FALSE(p.server->write(Context::background(), "x").has_value());

  auto q = connected(*l);
  Context ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto r = q.server->read(ctx, buf);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<Canceled>());
}

TEST(Tcp, AcceptEndsOnlyWithItsContextOrTheListenersShutdown) {
  auto l = listen_any();
  ASSERT_TRUE(l);
  const std::string closed = "accept tcp 127.0.0.1:" + std::to_string(l->port()) + ": use of closed network connection";

  Context ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  // No client dials, so only the cancellation can end this accept.
  auto c = l->accept(ctx);
  canceller.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is<Canceled>());

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    l->shutdown();
  });
  auto s = l->accept(Context::background());
  stopper.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), closed);

  EXPECT_TRUE(l->close().has_value());
  // A second close() succeeds and does nothing; an accept after close fails through the fd_ < 0
  // check with the same text.
  EXPECT_TRUE(l->close().has_value());
  auto after = l->accept(Context::background());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), closed);
}

// Out of descriptors, accept waits and tries again instead of giving up: the
// connection is taken once one is free.
TEST(Tcp, AcceptOutlivesAShortageOfDescriptors) {
  auto l = listen_any();
  ASSERT_TRUE(l);
  auto client = dial_loopback(Context::background(), l->port());
  ASSERT_TRUE(client.has_value());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number, so every number below it is in use; a limit equal to it
  // leaves accept4 no descriptor, and it fails with EMFILE. Example: if dup gives 7, the limit
  // becomes 7 and numbers 0 to 6 are all taken.
  int highest = ::dup(0);  // the next number to be handed out, then freed again
  ASSERT_GE(highest, 0);
  ::close(highest);
  // Started first: a new thread may need a descriptor of its own.
  std::thread relief([&] {
    // Restores the limit after 300 ms, by which time accept has gone through several 100 ms
    // pauses.
    std::this_thread::sleep_for(300ms);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  });
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto accepted = l->accept(Context::background());
  relief.join();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  // The connection accepted after the shortage still carries data both ways.
  ASSERT_TRUE((*client)->write(Context::background(), "after").has_value());
  EXPECT_EQ(read_some(**accepted), "after");
}

}  // namespace
}  // namespace vorn::net
