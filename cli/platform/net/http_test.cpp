#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "fake_service/fake_service.hpp"
#include "fake_service/test_pki.hpp"
#include "platform/io/pipe.hpp"
#include "platform/net/http.hpp"
#include "platform/net/test_proxy.hpp"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::find_program;
using test_support::free_port;
using test_support::listen_on_loopback;
using test_support::loopback;
using test_support::Tinyproxy;

// Far below the fake's own waits (10 s, or forever), yet loose enough for a loaded machine.
constexpr auto kPrompt = 5s;

std::string body_text(Response& r) {
  auto all = io::read_all(*r.body);
  return all ? *all : "<error: " + all.error().text() + ">";
}

std::optional<std::string> header_of(const fake::Request& r, std::string_view name) { return r.header(name); }

// A listening socket that never accepts: the kernel completes connections into
// its backlog, and then nothing is ever read or written.
class SilentListener {
 public:
  SilentListener() { fd_ = listen_on_loopback(16, port_); }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener whose backlog is full (one connection, never accepted, fills a
// backlog of none): the kernel drops the SYN of every later connect, which
// then waits for an answer that does not come.
class UnansweredListener {
 public:
  UnansweredListener() {
    fd_ = listen_on_loopback(0, port_);
    sockaddr_in addr = loopback(port_);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)!::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~UnansweredListener() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// Accepts one connection and never reads from it, so the client's writes
// back up; tells when what it has queued has stopped growing.
class NeverReadingPeer {
 public:
  NeverReadingPeer() {
    listener_ = listen_on_loopback(1, port_);
    thread_ = std::thread([this] { accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); });
  }
  ~NeverReadingPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
    if (accepted_ >= 0) ::close(accepted_);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Lets a sender still blocked go on: the connection ends under it.
  void release() {
    if (int fd = accepted_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // True once bytes have arrived and their count held still for a while: the
  // sender is blocked on a full connection. False when `gone` says the sender
  // has stopped, or `limit` has passed.
  bool wait_until_full(std::chrono::milliseconds limit, const std::atomic<bool>& gone) {
    auto give_up = Clock::now() + limit;
    int last = -1, still = 0;
    while (Clock::now() < give_up && !gone) {
      std::this_thread::sleep_for(20ms);
      int fd = accepted_.load();
      int queued = 0;
      if (fd < 0 || ::ioctl(fd, FIONREAD, &queued) != 0 || queued == 0) continue;
      still = queued == last ? still + 1 : 0;
      last = queued;
      if (still >= 5) return true;
    }
    return false;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{-1};
  std::thread thread_;
};

// Sends on another thread to a peer that never reads, cancels the context once
// the send has blocked on the full connection, and tells how it ended. A send
// the cancellation did not reach is let go, so a test fails instead of hanging.
struct BlockedSend {
  bool blocked = false;
  Result<Response> result = fail("not sent");
  Clock::duration ended_after{};
};

BlockedSend cancel_once_blocked(NeverReadingPeer& peer, const Context& ctx, const std::function<Result<Response>()>& send) {
  BlockedSend out;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    out.result = send();
    returned = true;
  });
  out.blocked = peer.wait_until_full(60s, returned);
  auto cancelled_at = Clock::now();
  ctx.cancel();
  for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(20ms);
  out.ended_after = Clock::now() - cancelled_at;
  peer.release();
  sender.join();
  return out;
}

// Cancels the context after a pause, from another thread.
class CancelLater {
 public:
  CancelLater(Context ctx, std::chrono::milliseconds after)
      : thread_([ctx, after] {
          std::this_thread::sleep_for(after);
          ctx.cancel();
        }) {}
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

class ChunkReader final : public io::Reader {
 public:
  ChunkReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

class HttpTest : public ::testing::Test {
 protected:
  Result<Response> get(const std::string& url, const Context& ctx = Context::background()) {
    return client_.send(ctx, Request{.method = "GET", .url = url});
  }
  std::string url(const std::string& target) { return fake_.base_url() + target; }
  // The whole body, read to its end (so the connection may be reused).
  std::string fetch(const std::string& target) {
    auto r = get(url(target));
    return r ? body_text(*r) : "<error: " + r.error().text() + ">";
  }

  fake::FakeService fake_;
  Client client_{ProxySettings{}};
};

TEST_F(HttpTest, TargetIsSentExactlyAsWritten) {
  fake_.route("GET", "*", fake::Reply::json(200, "{}"));
  struct Case {
    std::string suffix;  // after the authority in the URL
    std::string target;  // what must arrive
  };
  const Case cases[] = {
      {"/a/../b?x=%2F", "/a/../b?x=%2F"},
      {"/./c/%7Euser/a%20b?q=a+b&r=%2f&&", "/./c/%7Euser/a%20b?q=a+b&r=%2f&&"},
      {"//double//slash", "//double//slash"},
      {"", "/"},
      {"?only=query", "/?only=query"},
      {"/frag?x=1#section", "/frag?x=1"},
  };
  for (const auto& c : cases) {
    auto r = get(url(c.suffix));
    ASSERT_TRUE(r.has_value()) << c.suffix << ": " << r.error().text();
    EXPECT_EQ(r->status, 200);
    body_text(*r);
    EXPECT_EQ(fake_.requests().back().target, c.target) << c.suffix;
  }
}

TEST_F(HttpTest, SendsOnlyTheCallersHeadersAndHost) {
  fake_.route("GET", "/h", fake::Reply{.status = 201, .headers = {{"X-Reply", "yes"}}, .body = "ok"});
  auto r = client_.send(Context::background(),
                        Request{.method = "GET",
                                .url = url("/h"),
                                .headers = {{"Authorization", "Bearer k"}, {"X-Multi", "1"}, {"X-Multi", "2"}}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->header("X-Absent"), std::nullopt);
  EXPECT_EQ(body_text(*r), "ok");

  auto req = fake_.requests().back();
  std::vector<std::string> names;
  for (const auto& h : req.headers) names.push_back(h.name + ": " + h.value);
  EXPECT_EQ(names, (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(fake_.port()),
                                             "Authorization: Bearer k", "X-Multi: 1", "X-Multi: 2"}));
}

TEST_F(HttpTest, BodyFraming) {
  fake_.route("POST", "*", fake::Reply::json(200, "{}"));
  fake_.route("DELETE", "*", fake::Reply::json(200, "{}"));
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> content_length;
  };
  const Case cases[] = {
      {"POST", std::string(R"({"name":"box"})"), "14"},
      {"POST", std::string(), "0"},
      {"POST", std::nullopt, "0"},
      {"DELETE", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = client_.send(Context::background(), Request{.method = c.method,
                                                         .url = url("/b"),
                                                         .headers = {{"Content-Length", "999"}},
                                                         .body = c.body});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    body_text(*r);
    auto req = fake_.requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(header_of(req, "Content-Length"), c.content_length) << c.method;
    EXPECT_EQ(header_of(req, "Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(req.body, c.body.value_or(""));
  }
}

TEST_F(HttpTest, StreamedUploadIsChunked) {
  fake_.route("PUT", "/upload", fake::Reply::json(200, "{}"));
  std::string data;
  for (int i = 0; data.size() < 200 * 1024; ++i) data += std::to_string(i) + ",";
  ChunkReader reader(data, 7000);
  auto r = client_.send(Context::background(), Request{.method = "PUT", .url = url("/upload"), .body_reader = &reader});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(body_text(*r), "{}");
  auto req = fake_.requests().back();
  EXPECT_EQ(header_of(req, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(header_of(req, "Content-Length"), std::nullopt);
  EXPECT_EQ(req.body, data);
}

// A body lent piece by piece from one buffer that is written over at every
// later call and freed with the reader: a lent piece sent late, after the
// send let its caller go, shows as '#' on the wire or as a use after free.
class ScribblingLender final : public io::LendingReader {
 public:
  ScribblingLender(std::size_t size, std::size_t piece)
      : left_(size), piece_(piece), buf_(std::make_unique<char[]>(piece)) {}
  ~ScribblingLender() override { scribble(); }
  Result<std::size_t> read(std::span<char>) override { return fail("read instead of lent"); }
  Result<std::span<const char>> lend(std::size_t max) override {
    scribble();
    std::size_t n = std::min({max, piece_, left_});
    for (std::size_t i = 0; i < n; ++i) buf_[i] = at(sent_ + i);
    sent_ += n;
    left_ -= n;
    lent_ = n;
    return std::span<const char>(buf_.get(), n);
  }
  static std::string whole(std::size_t size) {
    std::string all(size, '\0');
    for (std::size_t i = 0; i < size; ++i) all[i] = at(i);
    return all;
  }

 private:
  static char at(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); }
  void scribble() {
    std::fill_n(buf_.get(), lent_, '#');
    lent_ = 0;
  }

  std::size_t left_;
  std::size_t piece_;
  std::unique_ptr<char[]> buf_;
  std::size_t sent_ = 0;
  std::size_t lent_ = 0;
};

TEST_F(HttpTest, ALentBodyGoesOutAsLentBeforeItsPieceIsWrittenOver) {
  fake_.route("PUT", "/upload", fake::Reply::json(200, "{}"));
  for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20, std::size_t{4} << 20}) {
    const std::size_t size = (std::size_t{3} << 20) + 12345;
    ScribblingLender lender(size, piece);
    auto r = client_.send(Context::background(), Request{.method = "PUT", .url = url("/upload"), .body_reader = &lender});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto req = fake_.requests().back();
    EXPECT_EQ(header_of(req, "Transfer-Encoding"), "chunked");
    EXPECT_TRUE(req.body == ScribblingLender::whole(size)) << "pieces of " << piece << " arrived changed";
  }

  // Cancelled while a lent piece waits on a connection nobody reads: the send
  // ends promptly, and the piece is freed at once.
  NeverReadingPeer peer;
  auto ctx = Context::background().with_cancel();
  auto lender = std::make_unique<ScribblingLender>(std::size_t{256} << 20, std::size_t{1} << 20);
  auto sent = cancel_once_blocked(peer, ctx, [&] {
    auto r = client_.send(ctx, Request{.method = "PUT", .url = peer.url(), .body_reader = lender.get()});
    lender.reset();
    return r;
  });
  EXPECT_TRUE(sent.blocked) << "the body's write never filled the peer's queue";
  ASSERT_FALSE(sent.result.has_value());
  EXPECT_TRUE(sent.result.error().is<Canceled>()) << sent.result.error().text();
  EXPECT_LT(sent.ended_after, kPrompt);
}

// A body far larger than the socket buffers, made as it is read.
class ZeroReader final : public io::Reader {
 public:
  explicit ZeroReader(std::size_t size) : left_(size) {}
  Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.data(), n, '\0');
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

// A service that refuses an upload on its head and closes: the body's writes
// fail, and the reply that arrived before is what the caller gets.
TEST_F(HttpTest, AReplyBeforeTheBodyEndsIsTheResultOfAFailedUpload) {
  fake_.route("PUT", "/upload", fake::Reply::json(413, R"({"detail":"too large"})"), fake::BodyRule::kRefuse);
  ZeroReader reader(std::size_t{256} << 20);
  auto r = client_.send(Context::background(), Request{.method = "PUT", .url = url("/upload"), .body_reader = &reader});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(body_text(*r), R"({"detail":"too large"})");
  // The connection that broke is not kept for another request.
  fake_.route("GET", "/next", fake::Reply::json(200, "{}"));
  EXPECT_EQ(fetch("/next"), "{}");
  EXPECT_EQ(fake_.accepted_connections(), 2);

  // A success cannot answer a body that never went out whole.
  fake_.route("PUT", "/upload", fake::Reply::json(200, "{}"), fake::BodyRule::kRefuse);
  ZeroReader again(std::size_t{256} << 20);
  r = client_.send(Context::background(), Request{.method = "PUT", .url = url("/upload"), .body_reader = &again});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("write request: ", 0), 0u) << r.error().text();
}

// Without a reply, a connection that breaks under the body is the failed write.
TEST(HttpStreams, ABodyCutWithoutAReplyIsTheFailedWrite) {
  int port = 0;
  int listener = listen_on_loopback(1, port);
  ASSERT_GE(listener, 0);
  // Takes the first bytes and drops the connection unread.
  std::thread server([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[1024];
    (void)::read(c, buf, sizeof buf);
    ::close(c);
  });
  Client client{ProxySettings{}};
  ZeroReader reader(std::size_t{256} << 20);
  auto r = client.send(Context::background(),
                       Request{.method = "PUT",
                               .url = "http://127.0.0.1:" + std::to_string(port) + "/upload",
                               .body_reader = &reader});
  server.join();
  ::close(listener);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("write request: ", 0), 0u) << r.error().text();
}

TEST_F(HttpTest, ChunkedReplyArrivesPieceByPiece) {
  fake_.route("GET", "/stream",
              fake::Reply{.chunks = {{"one\n"}, {"two\nthr", 40ms}, {"ee\n", 40ms}, {"last", 10ms}}});
  auto r = get(url("/stream"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  char buf[256];
  auto first = r->body->read(buf);
  ASSERT_TRUE(first.has_value());
  // Only what was written so far: the reply is not gathered.
  EXPECT_EQ(std::string(buf, *first), "one\n");

  LineReader lines(*r->body, 1024);
  std::vector<std::string> rest;
  for (;;) {
    auto line = lines.next();
    ASSERT_TRUE(line.has_value()) << line.error().text();
    if (!*line) break;
    rest.push_back(**line);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"two", "three", "last"}));
  auto end = r->body->read(buf);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
}

// Answers the first request it gets with `first` and every later one, on any
// connection, with `rest`, each written in one piece once the request's head
// has arrived; connections stay open until it is destroyed. A reply that small
// reaches the client in one segment, so the client has all of it at once.
class ScriptedServer {
 public:
  ScriptedServer(std::string first, std::string rest) : first_(std::move(first)), rest_(std::move(rest)) {
    listener_ = listen_on_loopback(8, port_);
    (void)!::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    struct Peer {
      int fd;
      std::string in;
    };
    std::vector<Peer> peers;
    bool answered = false;
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          peers.push_back({c, ""});
          ++accepted_;
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto& p = peers[i - 2];
        char buf[1024];
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0) continue;
        p.in.append(buf, static_cast<std::size_t>(n));
        for (auto end = p.in.find("\r\n\r\n"); end != std::string::npos; end = p.in.find("\r\n\r\n")) {
          p.in.erase(0, end + 4);
          const std::string& reply = answered ? rest_ : first_;
          answered = true;
          // A client that gave up must not end the test process with SIGPIPE.
          (void)!::send(p.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
    }
    for (const auto& p : peers) ::close(p.fd);
  }

  std::string first_;
  std::string rest_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// One read takes every piece of a body that has already arrived, up to the
// caller's buffer. A body that ends exactly at the buffer's end is complete only
// once its framing is, and its connection is kept only when nothing follows the
// reply; bytes behind it (here the head of a reply nobody asked for) belong to
// no request, and the next one goes out on a fresh connection.
TEST(HttpStreams, ArrivedPiecesFillTheCallersBufferAndOnlyACleanEndIsKept) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string after = ok + "Content-Length: 5\r\n\r\nstale";
  struct Case {
    const char* name;
    std::string reply;
    std::size_t read_size;
    std::vector<std::string> reads;  // what each read returns, up to the end
    bool kept;
  };
  const std::string length16 = ok + "Content-Length: 16\r\n\r\n0123456789abcdef";
  const std::string chunked16 = ok + "Transfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n4\r\n4567\r\n8\r\n89abcdef\r\n0\r\n\r\n";
  const Case cases[] = {
      {"length, at the buffer's end", length16, 16, {"0123456789abcdef"}, true},
      {"length, a reply behind it", length16 + after, 16, {"0123456789abcdef"}, false},
      {"length, smaller reads", length16, 6, {"012345", "6789ab", "cdef"}, true},
      {"chunks gathered, at the buffer's end", chunked16, 16, {"0123456789abcdef"}, true},
      {"chunks gathered, a reply behind them", chunked16 + after, 16, {"0123456789abcdef"}, false},
      {"chunks across reads", chunked16, 6, {"012345", "6789ab", "cdef"}, true},
      {"chunks, a larger buffer", chunked16 + after, 64, {"0123456789abcdef"}, false},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.reply, ok + "Content-Length: 5\r\n\r\nfresh");
    Client client{ProxySettings{}};
    auto r = client.send(Context::background(), Request{.method = "GET", .url = server.url()});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    std::vector<std::string> reads;
    std::vector<char> buf(c.read_size);
    for (int guard = 0; guard < 10; ++guard) {
      auto n = r->body->read(buf);
      ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().text();
      if (*n == 0) break;
      reads.emplace_back(buf.data(), *n);
    }
    EXPECT_EQ(reads, c.reads) << c.name;
    // A connection kept with the leftovers would hand them over as this reply.
    auto next = client.send(Context::background(), Request{.method = "GET", .url = server.url()});
    ASSERT_TRUE(next.has_value()) << c.name << ": " << next.error().text();
    EXPECT_EQ(body_text(*next), "fresh") << c.name;
    EXPECT_EQ(server.accepted(), c.kept ? 1 : 2) << c.name;
  }
}

// A raw server that answers each connection's first request with the script's
// reply for that connection (by its order) and then holds it open, its sending
// side shut when the script says so.
class ConnectionScript {
 public:
  struct Turn {
    std::string reply;
    bool shut_after = false;
  };
  explicit ConnectionScript(std::vector<Turn> turns) : turns_(std::move(turns)) {
    listener_ = listen_on_loopback(8, port_);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] {
      for (const auto& turn : turns_) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        held_.push_back(c);
        ++accepted_;
        std::string in;
        char buf[1024];
        while (in.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        for (std::string_view out = turn.reply; !out.empty();) {
          // The client may give up mid-reply (the endless chunk line does).
          ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          out.remove_prefix(static_cast<std::size_t>(n));
        }
        if (turn.shut_after) ::shutdown(c, SHUT_WR);
      }
    });
  }
  ~ConnectionScript() {
    ::shutdown(listener_, SHUT_RDWR);
    for (int c : held_snapshot()) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int accepted() const { return accepted_.load(); }

 private:
  std::vector<int> held_snapshot() const { return held_; }
  std::vector<Turn> turns_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A reply without a length or chunks ends with the connection, whatever its
// headers say about keeping it: the next request goes out on a fresh one
// rather than waiting on a connection that has ended.
TEST(HttpStreams, ABodyThatRanToTheEndOfTheConnectionIsNeverReused) {
  ConnectionScript server({{"HTTP/1.1 200 OK\r\n\r\nuntil the end", true},
                           {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh", false}});
  Client client{ProxySettings{}};
  auto first = client.send(Context::background().with_timeout(20s), Request{.method = "GET", .url = server.url()});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(body_text(*first), "until the end");
  auto next = client.send(Context::background().with_timeout(20s), Request{.method = "GET", .url = server.url()});
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_EQ(body_text(*next), "fresh");
  EXPECT_EQ(server.accepted(), 2);
}

// A raw server that answers every request of a connection with `reply`,
// written in pieces of pseudo-random sizes with short pauses between some, so a
// reader meets the framing cut at every kind of place; with `close_after` it
// closes the connection after the reply.
class SplitServer {
 public:
  SplitServer(std::string reply, bool close_after) : reply_(std::move(reply)), close_after_(close_after) {
    listener_ = listen_on_loopback(8, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~SplitServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    std::minstd_rand random(7);
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      std::string in;
      for (bool open = true; open;) {
        char buf[4096];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        for (auto end = in.find("\r\n\r\n"); open && end != std::string::npos; end = in.find("\r\n\r\n")) {
          in.erase(0, end + 4);
          for (std::size_t at = 0, piece = 0; open && at < reply_.size(); ++piece) {
            std::size_t size = std::min<std::size_t>(reply_.size() - at, 1 + random() % (96 * 1024));
            open = ::send(c, reply_.data() + at, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
            at += size;
            if (piece % 8 == 7) std::this_thread::sleep_for(1ms);
          }
          if (close_after_) open = false;
        }
      }
      ::close(c);
    }
  }

  std::string reply_;
  bool close_after_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Bodies far larger than one read, in every framing and with chunks on both
// sides of the sizes the client treats differently, arrive whole and in order
// in reads of every size the callers use, however their bytes arrive, and a
// connection that ended cleanly is kept for the next request. A body cut inside
// a long chunk hands over what came and then fails as cut short.
TEST(HttpStreams, LargeBodiesArriveWholeInEveryFraming) {
  auto pattern = [](std::size_t size, std::size_t seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
    return s;
  };
  auto chunked = [](const std::string& whole, const std::vector<std::size_t>& sizes, bool cut) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::size_t at = 0;
    for (std::size_t i = 0; at < whole.size(); ++i) {
      std::size_t size = std::min(sizes[i % sizes.size()], whole.size() - at);
      char head[32];
      std::snprintf(head, sizeof head, i % 3 == 1 ? "%zx;ext=1\r\n" : "%zx\r\n", size);
      out += head;
      out.append(whole, at, size);
      out += "\r\n";
      at += size;
    }
    if (cut) return out.substr(0, out.size() - whole.size() / 3);
    return out + "0\r\nTrailer-Field: x\r\n\r\n";
  };
  const std::string whole = pattern(std::size_t{3} << 20, 1);
  const std::vector<std::size_t> long_chunks = {700 * 1024};
  const std::vector<std::size_t> edges = {16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1, 1, 64 * 1024 - 1, 64 * 1024,
                                          64 * 1024 + 1, 100, std::size_t{1} << 20, 3, 200 * 1024};
  struct Case {
    const char* name;
    std::string reply;
    bool close_after;
    bool kept;
    bool cut;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole, false, true,
       false},
      {"long chunks", chunked(whole, long_chunks, false), false, true, false},
      {"chunks of the edge sizes", chunked(whole, edges, false), false, true, false},
      {"to the end of the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + whole, true, false, false},
      {"cut inside a long chunk", chunked(whole, long_chunks, true), true, false, true},
  };
  for (const auto& c : cases) {
    SplitServer server(c.reply, c.close_after);
    Client client{ProxySettings{}};
    for (std::size_t read_size : {std::size_t{1000}, std::size_t{16384}, std::size_t{1} << 20}) {
      auto r = client.send(Context::background().with_timeout(60s), Request{.method = "GET", .url = server.url()});
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      std::string got;
      std::vector<char> buf(read_size);
      std::optional<Error> failure;
      for (;;) {
        auto n = r->body->read(buf);
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
      if (c.cut) {
        ASSERT_TRUE(failure.has_value()) << c.name << " read " << read_size;
        EXPECT_EQ(failure->text(), "unexpected EOF") << c.name;
        EXPECT_TRUE(got.size() < whole.size() && whole.compare(0, got.size(), got) == 0)
            << c.name << " read " << read_size << ": " << got.size() << " bytes";
      } else {
        ASSERT_FALSE(failure.has_value()) << c.name << " read " << read_size << ": " << failure->text();
        EXPECT_TRUE(got == whole) << c.name << " read " << read_size << ": " << got.size() << " bytes";
      }
    }
    EXPECT_EQ(server.accepted(), c.kept ? 1 : 3) << c.name;
  }
}

// A chunk's size line, its extensions and the trailers fall under no header
// limit; an endless one fails once it passes the bound instead of growing.
TEST(HttpStreams, AnEndlessChunkLineFailsAtItsBound) {
  std::string endless = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n1;ext=";
  endless.append(4 * 1024 * 1024, 'x');
  ConnectionScript server({{endless, false}});
  Client client{ProxySettings{}};
  auto r = client.send(Context::background().with_timeout(20s), Request{.method = "GET", .url = server.url()});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::string got;
  std::vector<char> buf(64 * 1024);
  Status end = ok();
  for (int guard = 0; guard < 1000; ++guard) {
    auto n = r->body->read(buf);
    if (!n) {
      end = fail(n.error());
      break;
    }
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, "body");
  ASSERT_FALSE(end) << "the endless chunk line was taken";
  EXPECT_NE(end.error().text().find("limit"), std::string::npos) << end.error().text();
}

// The bytes of a body that have arrived are handed over at once: a read never
// waits behind them for framing still on its way, and a failure that follows
// them comes as the next read.
TEST(HttpStreams, WhatHasArrivedIsHandedOverFirst) {
  struct Case {
    const char* name;
    std::string after;       // what the server writes after the first chunk, then nothing
    const char* next_error;  // the next read's failure, or none when it would wait
  };
  const Case cases[] = {
      {"a broken chunk", "zz\r\n", "read response body: bad chunk"},
      {"part of the next chunk's size", "4", nullptr},
      {"part of the last chunk", "0\r\n", nullptr},
  };
  for (const auto& c : cases) {
    ScriptedServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n" + c.after, "");
    Client client{ProxySettings{}};
    // Only a bound for a read that waits when it should not.
    auto ctx = Context::background().with_timeout(kPrompt);
    auto r = client.send(ctx, Request{.method = "GET", .url = server.url()});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    char buf[64];
    auto first = r->body->read(buf);
    ASSERT_TRUE(first.has_value()) << c.name << ": " << first.error().text();
    EXPECT_EQ(std::string(buf, *first), "abcd") << c.name;
    if (c.next_error == nullptr) continue;
    auto next = r->body->read(buf);
    ASSERT_FALSE(next.has_value()) << c.name;
    EXPECT_EQ(next.error().text(), c.next_error) << c.name;
    EXPECT_FALSE(r->body->read(buf).has_value()) << c.name;
  }
}

TEST_F(HttpTest, BodyCutShortIsUnexpectedEof) {
  fake_.route("GET", "/cut", fake::Reply{.body = std::string(100, 'x'), .cut_after = 40});
  auto r = get(url("/cut"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->header("Content-Length"), "100");
  auto all = io::read_all(*r->body);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().text(), "unexpected EOF");
  EXPECT_FALSE(is_context_error(all.error()));
}

TEST(HttpStreams, ChunkedBodyEndingWithTheServerIsUnexpectedEof) {
  auto fake = std::make_unique<fake::FakeService>();
  fake->route("GET", "/held", fake::Reply{.chunks = {{"partial"}}, .hold_open = true});
  Client client{ProxySettings{}};
  auto r = client.send(Context::background(), Request{.method = "GET", .url = fake->base_url() + "/held"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  char buf[64];
  auto first = r->body->read(buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(buf, *first), "partial");
  fake.reset();  // closes the connection without the final chunk
  auto next = r->body->read(buf);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text(), "unexpected EOF");
}

TEST_F(HttpTest, CancellationEndsEveryWaitPromptly) {
  fake_.route("GET", "/slow", fake::Reply{.body = "late", .header_delay = 10s});
  fake_.route("GET", "/held", fake::Reply{.chunks = {{"first"}}, .hold_open = true});
  SilentListener silent;
  UnansweredListener unanswered;

  // Waiting for the reply head.
  {
    auto ctx = Context::background().with_cancel();
    CancelLater cancel(ctx, 50ms);
    auto start = Clock::now();
    auto r = get(url("/slow"), ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<Canceled>()) << r.error().text();
    EXPECT_LT(Clock::now() - start, kPrompt);
  }
  // Waiting inside a held-open body.
  {
    auto ctx = Context::background().with_cancel();
    auto r = get(url("/held"), ctx);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    char buf[64];
    ASSERT_TRUE(r->body->read(buf).has_value());
    CancelLater cancel(ctx, 50ms);
    auto start = Clock::now();
    auto next = r->body->read(buf);
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(next.error().is<Canceled>()) << next.error().text();
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_TRUE(fake_.wait_open_connections(0, 2s)) << "the cancelled body's connection stays open";
  }
  // The TLS handshake and the proxy tunnel, against a listener that never answers.
  std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port());
  Client tunnelling(Client::Options{.proxies = {"", silent_url, ""}, .proxy_loopback_for_testing = true});
  struct Case {
    const char* name;
    Client* client;
    Request request;
  };
  Case cases[] = {
      {"tls handshake", &client_, Request{.method = "GET", .url = "https://127.0.0.1:" + std::to_string(silent.port())}},
      {"proxy CONNECT", &tunnelling, Request{.method = "GET", .url = "https://example.invalid/x"}},
      {"headers", &client_, Request{.method = "GET", .url = silent_url}},
      {"connect", &client_, Request{.method = "GET", .url = unanswered.url()}},
  };
  for (auto& c : cases) {
    auto ctx = Context::background().with_cancel();
    CancelLater cancel(ctx, 100ms);
    auto start = Clock::now();
    auto r = c.client->send(ctx, c.request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is<Canceled>()) << c.name << ": " << r.error().text();
    EXPECT_LT(Clock::now() - start, kPrompt) << c.name;
  }
  // Writing a body nobody reads, cancelled once the write has blocked: the
  // bound is on the cancellation, not on whatever preparing 64 MiB costs.
  {
    NeverReadingPeer peer;
    auto ctx = Context::background().with_cancel();
    auto sent = cancel_once_blocked(peer, ctx, [&] {
      return client_.send(ctx, Request{.method = "POST", .url = peer.url(), .body = std::string(64 << 20, 'b')});
    });
    EXPECT_TRUE(sent.blocked) << "the body's write never filled the peer's queue";
    ASSERT_FALSE(sent.result.has_value());
    EXPECT_TRUE(sent.result.error().is<Canceled>()) << sent.result.error().text();
    EXPECT_LT(sent.ended_after, kPrompt);
  }
  // A streamed body read from a pipe whose writer stays silent.
  {
    fake_.route("PUT", "/upload", fake::Reply::json(200, "{}"));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "some", 4), 4);
    io::FdReader pipe_body(fds[0]);
    auto ctx = Context::background().with_cancel();
    CancelLater cancel(ctx, 100ms);
    auto start = Clock::now();
    auto r = client_.send(ctx, Request{.method = "PUT", .url = url("/upload"), .body_reader = &pipe_body});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<Canceled>()) << r.error().text();
    EXPECT_LT(Clock::now() - start, kPrompt);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST_F(HttpTest, DeadlineDuringHeadersIsDeadlineExceeded) {
  fake_.route("GET", "/slow", fake::Reply{.body = "late", .header_delay = 10s});
  // On the deadlines' own thread, then on the I/O thread that also runs the request.
  for (bool on_io_thread : {false, true}) {
    if (on_io_thread) keep_deadlines_on_io_thread();
    auto ctx = Context::background().with_timeout(100ms);
    auto start = Clock::now();
    auto r = get(url("/slow"), ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<DeadlineExceeded>()) << r.error().text();
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, kPrompt);
    // The same while a connect waits for its answer.
    UnansweredListener unanswered;
    auto connecting = Context::background().with_timeout(100ms);
    start = Clock::now();
    auto c = client_.send(connecting, Request{.method = "GET", .url = unanswered.url()});
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().is<DeadlineExceeded>()) << c.error().text();
    EXPECT_LT(Clock::now() - start, kPrompt);
    // A deadline with nothing in flight ends too, and one that goes away early
    // leaves nothing behind to fire.
    { auto gone = Context::background().with_timeout(10ms); }
    auto alone = Context::background().with_timeout(20ms);
    EXPECT_TRUE(alone.wait_for(kPrompt)) << on_io_thread;
  }
  set_deadline_timers(nullptr);
}

TEST_F(HttpTest, EndedContextSendsNothing) {
  auto ctx = Context::background().with_cancel();
  ctx.cancel();
  auto r = get(url("/never"), ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<Canceled>());
  EXPECT_EQ(fake_.accepted_connections(), 0);
}

TEST_F(HttpTest, ConnectionsAreReusedOnlyAfterACleanEnd) {
  fake_.route("GET", "/ok", fake::Reply::json(200, R"({"ok":true})"));
  fake_.route("HEAD", "/ok", fake::Reply::json(200, R"({"ok":true})"));
  fake_.route("GET", "/held", fake::Reply{.chunks = {{"x"}}, .hold_open = true});
  fake_.route("GET", "/close", fake::Reply{.headers = {{"Connection", "close"}}, .body = "bye"});

  for (int i = 0; i < 3; ++i) {
    auto r = get(url("/ok"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(body_text(*r), R"({"ok":true})");
  }
  {
    // No body to read: released at once.
    auto r = client_.send(Context::background(), Request{.method = "HEAD", .url = url("/ok")});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(body_text(*r), "");
  }
  EXPECT_EQ(fake_.accepted_connections(), 1);

  {
    // Closed before its end: the connection goes with it.
    auto r = get(url("/held"));
    ASSERT_TRUE(r.has_value());
    r->body->close();
    r->body->close();
    EXPECT_TRUE(fake_.wait_open_connections(0, 2s));
  }
  EXPECT_EQ(fetch("/ok"), R"({"ok":true})");
  EXPECT_EQ(fake_.accepted_connections(), 2);

  // A reply that says Connection: close is not kept.
  auto closing = get(url("/close"));
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(body_text(*closing), "bye");
  EXPECT_EQ(fetch("/ok"), R"({"ok":true})");
  EXPECT_EQ(fake_.accepted_connections(), 3);

  // So is a request that asked for it.
  auto asked = client_.send(Context::background(),
                            Request{.method = "GET", .url = url("/ok"), .headers = {{"Connection", "close"}}});
  ASSERT_TRUE(asked.has_value());
  body_text(*asked);
  EXPECT_EQ(fetch("/ok"), R"({"ok":true})");
  EXPECT_EQ(fake_.accepted_connections(), 4);
}

TEST_F(HttpTest, StaleIdleConnectionIsRetriedOnceWhenReplayable) {
  // The fake closes after this reply without announcing it, as a server whose
  // keep-alive timer ran out would.
  fake_.route("GET", "/first", fake::Reply{.body = "1", .close_after = true});
  fake_.route("POST", "/second", fake::Reply::json(200, "2"));
  fake_.route("PUT", "/third", fake::Reply::json(200, "3"));

  auto first = get(url("/first"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(body_text(*first), "1");
  ASSERT_TRUE(fake_.wait_open_connections(0, 2s));

  // The fake waits as long as it takes for a body its request announced: a
  // retry that sent the head alone would otherwise fail only by hanging.
  const Context bounded = Context::background().with_timeout(30s);
  auto body_sent_to = [&](const std::string& method, const std::string& path) -> std::string {
    for (const auto& r : fake_.requests()) {
      if (r.method == method && r.path == path) return r.body;
    }
    return "<no request>";
  };

  auto second = client_.send(bounded, Request{.method = "POST", .url = url("/second"), .body = "body"});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(body_text(*second), "2");
  EXPECT_EQ(fake_.count("POST", "/second"), 1u);
  EXPECT_EQ(body_sent_to("POST", "/second"), "body");
  EXPECT_EQ(fake_.accepted_connections(), 2);

  // A streamed body never takes an idle connection.
  ChunkReader reader("streamed", 3);
  auto third = client_.send(bounded, Request{.method = "PUT", .url = url("/third"), .body_reader = &reader});
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_EQ(body_text(*third), "3");
  EXPECT_EQ(body_sent_to("PUT", "/third"), "streamed");
  EXPECT_EQ(fake_.accepted_connections(), 3);
}

TEST(HttpErrors, TransportFailuresArePlainErrors) {
  Client client{ProxySettings{}};
  int port = free_port();
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/x",
       "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused"},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"http:///nohost", "http: no host in request URL"},
  };
  for (const auto& c : cases) {
    auto r = client.send(Context::background(), Request{.method = "GET", .url = c.url});
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_FALSE(is_context_error(r.error()));
  }
  auto bad = client.send(Context::background(),
                         Request{.method = "GET", .url = "http://127.0.0.1:1/", .headers = {{"X-Evil", "a\r\nInjected: 1"}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("invalid header field value"), std::string::npos) << bad.error().text();
}

// ---- Proxies ----

TEST_F(HttpTest, LoopbackIsNeverProxied) {
  fake_.route("GET", "/direct", fake::Reply::json(200, "{}"));
  std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
  Client proxied{ProxySettings{dead, dead, ""}};
  auto r = proxied.send(Context::background(), Request{.method = "GET", .url = url("/direct")});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(body_text(*r), "{}");
}

TEST_F(HttpTest, PlainHttpGoesToTheProxyInAbsoluteForm) {
  // The fake stands in for the proxy and logs what a proxy would receive.
  fake_.route("GET", "*", fake::Reply::json(200, R"({"via":"proxy"})"));
  std::string proxy = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(fake_.port());
  Client client{ProxySettings{proxy, "", ""}};
  auto r = client.send(Context::background(), Request{.method = "GET", .url = "http://api.example.invalid:8080/a/../b?x=%2F"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(body_text(*r), R"({"via":"proxy"})");
  auto req = fake_.requests().back();
  EXPECT_EQ(req.target, "http://api.example.invalid:8080/a/../b?x=%2F");
  EXPECT_EQ(req.header("Host"), "api.example.invalid:8080");
  EXPECT_EQ(req.header("Proxy-Authorization"), "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"
}

TEST_F(HttpTest, ProxyFailures) {
  fake_.route("CONNECT", "*", fake::Reply{.status = 403, .body = "no"});
  Client refusing{ProxySettings{"", "http://u:pw@127.0.0.1:" + std::to_string(fake_.port()), ""}};
  auto r = refusing.send(Context::background(), Request{.method = "GET", .url = "https://api.example.invalid/x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("403"), std::string::npos) << r.error().text();
  auto req = fake_.requests().back();
  EXPECT_EQ(req.method, "CONNECT");
  EXPECT_EQ(req.target, "api.example.invalid:443");
  EXPECT_EQ(req.header("Proxy-Authorization"), "Basic dTpwdw==");

  int port = free_port();
  Client unreachable{ProxySettings{"", "http://127.0.0.1:" + std::to_string(port), ""}};
  auto d = unreachable.send(Context::background(), Request{.method = "GET", .url = "https://api.example.invalid/x"});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "proxyconnect tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");

  Client socks{ProxySettings{"", "socks5://127.0.0.1:1080", ""}};
  auto s = socks.send(Context::background(), Request{.method = "GET", .url = "https://api.example.invalid/x"});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().text().find("unsupported proxy scheme"), std::string::npos) << s.error().text();
}

TEST_F(HttpTest, ProxyPasswordNeverInMessages) {
  fake_.route("CONNECT", "*", fake::Reply{.status = 407, .body = "who"});
  const std::string port = std::to_string(fake_.port());
  const std::vector<std::string> proxies = {
      "http://user:s3cret@proxy.example:0",          // bad port
      "http://user:s3cret@proxy.example:99999",      // port out of range
      "http://user:s3cret@proxy example:80",         // unparsable
      "http://user:s3cret@:3128",                    // no host
      "http://user:s3cret@",                         // nothing after the user part
      "http://user:s3/cr@et@proxy.example:0",        // a password holding "/" and "@"
      "socks5://user:s3cret@127.0.0.1:1080",         // unsupported scheme
      "user:s3cret@127.0.0.1:" + std::to_string(free_port()),  // no scheme, refused
      "http://user:s3cret@127.0.0.1:" + port,        // the proxy refuses the tunnel
  };
  for (const auto& proxy : proxies) {
    Client c{ProxySettings{proxy, proxy, ""}};
    for (const char* url : {"https://api.example.invalid/x", "http://api.example.invalid/x"}) {
      auto r = c.send(Context::background(), Request{.method = "GET", .url = url});
      if (r) continue;  // a plain-http proxy that answers is a reply, not a message
      EXPECT_EQ(r.error().text().find("s3"), std::string::npos) << proxy << " -> " << r.error().text();
      EXPECT_EQ(r.error().text().find("cr"), std::string::npos) << proxy << " -> " << r.error().text();
    }
  }
}

// The watch runs its callback on the I/O thread each time the descriptor turns
// readable while the callback asks for more, not after it declines, and not
// after the watch has stopped; the caller's own descriptor may close at once.
TEST(ReadableWatch, RunsWhileAskedAndNotAfterItStops) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  int wanted = 2;  // the callback asks for more until it has run this often
  auto watch = ReadableWatch::start(fds[0], [&] {
    char b;
    (void)!::read(fds[0], &b, 1);
    std::lock_guard lock(mu);
    ++runs;
    cv.notify_all();
    return runs < wanted;
  });
  ASSERT_TRUE(watch.has_value()) << watch.error().text();
  auto runs_reach = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPrompt, [&] { return runs >= n; });
  };
  ASSERT_EQ(::write(fds[1], "a", 1), 1);
  EXPECT_TRUE(runs_reach(1));
  ASSERT_EQ(::write(fds[1], "b", 1), 1);
  EXPECT_TRUE(runs_reach(2));
  // Declined: a byte now finds nobody. A second watch, started after it, shows
  // the I/O thread has been past the point where the first would have run.
  ASSERT_EQ(::write(fds[1], "c", 1), 1);
  std::atomic<bool> second{false};
  auto later = ReadableWatch::start(fds[0], [&] {
    second = true;
    return false;
  });
  ASSERT_TRUE(later.has_value());
  for (auto start = Clock::now(); !second && Clock::now() - start < kPrompt;) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(second);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(runs, 2);
  }
  // Stopped before anything is readable: the callback never runs.
  char drain[8];
  while (::read(fds[0], drain, sizeof drain) > 0) {
  }
  std::atomic<bool> ran{false};
  auto stopped = ReadableWatch::start(fds[0], [&] {
    ran = true;
    return false;
  });
  ASSERT_TRUE(stopped.has_value());
  stopped->stop();
  ::close(fds[0]);  // its own copy keeps the pipe open for the watch
  ASSERT_EQ(::write(fds[1], "d", 1), 1);
  std::atomic<bool> flushed{false};
  int probe[2];
  ASSERT_EQ(::pipe2(probe, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::write(probe[1], "e", 1), 1);
  auto last = ReadableWatch::start(probe[0], [&] {
    flushed = true;
    return false;
  });
  ASSERT_TRUE(last.has_value());
  for (auto start = Clock::now(); !flushed && Clock::now() - start < kPrompt;) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(ran);
  ::close(fds[1]);
  ::close(probe[0]);
  ::close(probe[1]);
}

TEST(RedactedUrl, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:pw@proxy:3128", "http://user:***@proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://u:p@ss:w@rd@proxy:1/x", "http://u:***@proxy:1/x"},
      {"u:pw@proxy:3128", "u:***@proxy:3128"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_url(c.in), c.want) << c.in;
}

// ---- TLS ----

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new fake::TestCertificates(fake::make_test_certificates({"localhost"}, {"127.0.0.1"}));
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("vorn-net-test-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    std::ofstream(ca_file()) << certs_->ca_pem;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete certs_;
  }
  static std::string ca_file() { return (*dir_ / "ca.pem").string(); }

  fake::FakeService fake_{fake::Options{.tls = fake::TlsIdentity{certs_->cert_pem, certs_->key_pem}}};
  Client client_{Client::Options{.ca_file = ca_file()}};

  static fake::TestCertificates* certs_;
  static std::filesystem::path* dir_;
};

fake::TestCertificates* TlsTest::certs_ = nullptr;
std::filesystem::path* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, VerifiedByNameAndByAddress) {
  fake_.route("GET", "/secure", fake::Reply::json(200, R"({"tls":true})"));
  fake_.route("GET", "/cut", fake::Reply{.body = std::string(50, 'z'), .cut_after = 10});
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto r = client_.send(Context::background(),
                          Request{.method = "GET", .url = "https://" + host + ":" + std::to_string(fake_.port()) + "/secure"});
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().text();
    EXPECT_EQ(body_text(*r), R"({"tls":true})");
  }
  // Two origins (by address and by name), each kept for reuse.
  ASSERT_TRUE(client_.send(Context::background(), Request{.method = "GET", .url = fake_.base_url() + "/secure"}));
  EXPECT_EQ(fake_.accepted_connections(), 2);

  auto cut = client_.send(Context::background(), Request{.method = "GET", .url = fake_.base_url() + "/cut"});
  ASSERT_TRUE(cut.has_value());
  auto all = io::read_all(*cut->body);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().text(), "unexpected EOF");
}

// Bodies far larger than one read and one TLS record, read in pieces of every
// size the callers use, arrive whole and in order, and the connection is kept.
TEST_F(TlsTest, LargeBodiesArriveWhole) {
  auto pattern = [](std::size_t size, std::size_t seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
    return s;
  };
  const std::string whole = pattern(std::size_t{3} << 20, 1);
  std::vector<fake::Chunk> pieces;
  for (std::size_t at = 0; at < whole.size(); at += 700 * 1024) pieces.push_back({whole.substr(at, 700 * 1024)});
  fake_.route("GET", "/length", fake::Reply{.body = whole});
  fake_.route("GET", "/chunked", fake::Reply{.chunks = pieces});
  for (const char* target : {"/length", "/chunked"}) {
    for (std::size_t read_size : {std::size_t{1000}, std::size_t{16384}, std::size_t{1} << 20}) {
      auto r = client_.send(Context::background(), Request{.method = "GET", .url = fake_.base_url() + target});
      ASSERT_TRUE(r.has_value()) << target << ": " << r.error().text();
      std::string got;
      std::vector<char> buf(read_size);
      for (;;) {
        auto n = r->body->read(buf);
        ASSERT_TRUE(n.has_value()) << target << ": " << n.error().text();
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
      EXPECT_TRUE(got == whole) << target << " read " << read_size << ": " << got.size() << " bytes";
    }
  }
  EXPECT_EQ(fake_.accepted_connections(), 1);
}

TEST_F(TlsTest, AReplyBeforeTheBodyEndsIsTheResultOfAFailedUpload) {
  fake_.route("PUT", "/upload", fake::Reply::json(401, R"({"detail":"no"})"), fake::BodyRule::kRefuse);
  ZeroReader reader(std::size_t{256} << 20);
  auto r = client_.send(Context::background(),
                        Request{.method = "PUT",
                                .url = "https://127.0.0.1:" + std::to_string(fake_.port()) + "/upload",
                                .body_reader = &reader});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(body_text(*r), R"({"detail":"no"})");
}

TEST_F(TlsTest, ALentBodyGoesOutAsLent) {
  fake_.route("PUT", "/upload", fake::Reply::json(200, "{}"));
  const std::size_t size = (std::size_t{3} << 20) + 12345;
  ScribblingLender lender(size, std::size_t{1} << 20);
  auto r = client_.send(Context::background(),
                        Request{.method = "PUT",
                                .url = "https://127.0.0.1:" + std::to_string(fake_.port()) + "/upload",
                                .body_reader = &lender});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(fake_.requests().back().body == ScribblingLender::whole(size));
}

TEST_F(TlsTest, UntrustedOrMismatchedCertificatesFail) {
  auto other = fake::make_test_certificates({"other.example"}, {"10.9.8.7"});
  fake::FakeService wrong_name{fake::Options{.tls = fake::TlsIdentity{other.cert_pem, other.key_pem}}};
  std::string other_ca = (*dir_ / "other-ca.pem").string();
  std::ofstream(other_ca) << other.ca_pem;
  Client trusting_other{Client::Options{.ca_file = other_ca}};
  std::string port = std::to_string(wrong_name.port());

  struct Case {
    Client* client;
    std::string url;
    std::string detail;
  };
  const Case cases[] = {
      {&client_, "https://127.0.0.1:" + port + "/", "unable to get local issuer certificate"},
      {&trusting_other, "https://127.0.0.1:" + port + "/", "IP address mismatch"},
      {&trusting_other, "https://localhost:" + port + "/", "hostname mismatch"},
  };
  for (const auto& c : cases) {
    auto r = c.client->send(Context::background(), Request{.method = "GET", .url = c.url});
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_NE(r.error().text().find(c.detail), std::string::npos) << r.error().text();
    EXPECT_FALSE(is_context_error(r.error()));
  }
}

TEST_F(TlsTest, SystemStoreHonoursSslCertFile) {
  fake_.route("GET", "/env", fake::Reply::json(200, "{}"));
  // OpenSSL reads the variable from the real environment when a client first
  // builds its TLS settings, so it is set before this client's first request.
  const char* before = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
  Client system_store{ProxySettings{}};
  auto r = system_store.send(Context::background(), Request{.method = "GET", .url = fake_.base_url() + "/env"});
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(body_text(*r), "{}");
}

// ---- Through a real proxy ----



TEST_F(TlsTest, ThroughTinyproxy) {
  auto program = find_program("tinyproxy");
  if (!program) GTEST_SKIP() << "tinyproxy is not installed";
  fake::FakeService plain;
  fake_.route("GET", "/tunnelled", fake::Reply::json(200, R"({"through":"connect"})"));
  plain.route("GET", "/forwarded", fake::Reply::json(200, R"({"through":"forward"})"));
  Tinyproxy proxy(*program, *dir_, {fake_.port()});
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start; see " << (*dir_ / "tinyproxy.log");

  std::string proxy_url = "http://vorn:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  Client client{Client::Options{
      .proxies = {proxy_url, proxy_url, ""}, .ca_file = ca_file(), .proxy_loopback_for_testing = true}};

  auto https = client.send(Context::background(), Request{.method = "GET", .url = fake_.base_url() + "/tunnelled?a=%2F"});
  ASSERT_TRUE(https.has_value()) << https.error().text();
  EXPECT_EQ(https->status, 200);
  EXPECT_EQ(body_text(*https), R"({"through":"connect"})");
  EXPECT_EQ(fake_.requests().back().target, "/tunnelled?a=%2F");
  // The tunnel is kept like any connection.
  ASSERT_TRUE(client.send(Context::background(), Request{.method = "GET", .url = fake_.base_url() + "/tunnelled"}));
  EXPECT_EQ(fake_.accepted_connections(), 1);

  auto http = client.send(Context::background(), Request{.method = "GET", .url = plain.base_url() + "/forwarded"});
  ASSERT_TRUE(http.has_value()) << http.error().text();
  EXPECT_EQ(body_text(*http), R"({"through":"forward"})");
  EXPECT_EQ(plain.count("GET", "/forwarded"), 1u);

  // Wrong credentials: the proxy refuses the tunnel.
  std::string wrong = "http://vorn:wrong@127.0.0.1:" + std::to_string(proxy.port());
  Client refused{Client::Options{.proxies = {"", wrong, ""}, .ca_file = ca_file(), .proxy_loopback_for_testing = true}};
  auto denied = refused.send(Context::background(), Request{.method = "GET", .url = fake_.base_url() + "/tunnelled"});
  ASSERT_FALSE(denied.has_value());
  // tinyproxy answers 401 rather than 407.
  EXPECT_NE(denied.error().text().find("refused: 40"), std::string::npos) << denied.error().text();
}


// ---- Oversized header fields ----

// Answers every connection with one scripted reply, over TLS when it has an
// identity, then closes it: a client that still waited after that would wait
// for something that cannot come.
class RawReplyServer {
 public:
  RawReplyServer(std::string reply, const fake::TestCertificates* identity) : reply_(std::move(reply)) {
    if (identity != nullptr) tls_ = make_server_context(*identity);
    listener_ = listen_on_loopback(8, port_);
    (void)!::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawReplyServer() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(listener_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }
  std::string url() const {
    return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  static SSL_CTX* make_server_context(const fake::TestCertificates& id) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    return ctx;
  }

  void serve() {
    // A client that gave up must not end the test process with SIGPIPE; a
    // blocked SIGPIPE stays with this thread and goes with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents != 0) return;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (tls_ != nullptr) {
        SSL* ssl = SSL_new(tls_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          answer([&](char* buf, int n) { return SSL_read(ssl, buf, n); },
                 [&](const char* p, int n) { return SSL_write(ssl, p, n); });
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
      } else {
        answer([&](char* buf, int n) { return static_cast<int>(::read(c, buf, static_cast<std::size_t>(n))); },
               [&](const char* p, int n) { return static_cast<int>(::write(c, p, static_cast<std::size_t>(n))); });
      }
      ::close(c);
    }
  }

  template <class Read, class Write>
  void answer(Read read, Write write) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      int n = read(buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0; at < reply_.size();) {
      int n = write(reply_.data() + at, static_cast<int>(std::min<std::size_t>(reply_.size() - at, 16384)));
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  std::string reply_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// The reply head as it arrives: interim replies before it, in the same piece
// as the reply, are passed over; a head cut short, a connection closed at
// once and a head beyond its bound each fail the request with what happened.
TEST(HttpStreams, TheReplyHeadInEveryShape) {
  std::string endless_head = "HTTP/1.1 200 OK\r\n";
  while (endless_head.size() < (std::size_t{2} << 20)) endless_head += "X-Field: " + std::string(100, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string reply;
    int status;          // 0: the request fails
    const char* result;  // the body, or the failure
  };
  const Case cases[] = {
      {"interim reply in the same piece", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, "ok"},
      {"interim reply with fields",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew", 201,
       "new"},
      {"body to the end of the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", 200,
       "all of it"},
      {"nothing at all", "", 0, "read response: EOF"},
      {"cut in the status line", "HTTP/1.1 20", 0, "read response: partial message"},
      {"cut in the fields", "HTTP/1.1 200 OK\r\nContent-Le", 0, "read response: partial message"},
      {"head beyond its bound", endless_head, 0, "read response: header limit exceeded"},
  };
  for (const auto& c : cases) {
    RawReplyServer server(c.reply, nullptr);
    Client client{ProxySettings{}};
    auto r = client.send(Context::background().with_timeout(20s), Request{.method = "GET", .url = server.url()});
    if (c.status == 0) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.result) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(body_text(*r), c.result) << c.name;
  }
}

// The HTTP library refuses a field name or value of 64 KiB or more by throwing.
// From a reply, in its head or in a chunked body's trailer, over a plain or a
// TLS connection, that is a failed reply at once: never a crash, never a wait,
// and the body bytes before a trailer are delivered first.
TEST(HttpStreams, OversizedHeaderFieldsFailTheReplyAtOnce) {
  auto certs = fake::make_test_certificates({"localhost"}, {"127.0.0.1"});
  auto dir = std::filesystem::temp_directory_path() / ("vorn-field-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ca.pem") << certs.ca_pem;

  constexpr std::size_t kUnder = 65000;
  constexpr std::size_t kOver = 70000;
  auto in_head = [](const std::string& field) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + field + "\r\n\r\nok";
  };
  auto in_trailer = [](const std::string& field) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" + field + "\r\n\r\n";
  };
  auto named = [](std::size_t n) { return std::string(n, 'n') + ": v"; };
  auto valued = [](std::size_t n) { return "X-Big: " + std::string(n, 'v'); };
  struct Case {
    const char* name;
    std::string reply;
    const char* head_error;  // the send's failure, or none
    const char* body_error;  // the failure after "ok", or none
  };
  const Case cases[] = {
      {"head name under", in_head(named(kUnder)), nullptr, nullptr},
      {"head name over", in_head(named(kOver)), "read response: header field too large", nullptr},
      {"head value under", in_head(valued(kUnder)), nullptr, nullptr},
      {"head value over", in_head(valued(kOver)), "read response: header field too large", nullptr},
      {"trailer name under", in_trailer(named(kUnder)), nullptr, nullptr},
      {"trailer name over", in_trailer(named(kOver)), nullptr, "read response body: header field too large"},
      {"trailer value under", in_trailer(valued(kUnder)), nullptr, nullptr},
      {"trailer value over", in_trailer(valued(kOver)), nullptr, "read response body: header field too large"},
  };
  for (bool tls : {false, true}) {
    Client client{Client::Options{.ca_file = (dir / "ca.pem").string()}};
    for (const auto& c : cases) {
      const std::string row = std::string(tls ? "tls " : "plain ") + c.name;
      RawReplyServer server(c.reply, tls ? &certs : nullptr);
      // Only a bound for a reply that waits when it should fail.
      auto ctx = Context::background().with_timeout(20s);
      auto r = client.send(ctx, Request{.method = "GET", .url = server.url()});
      if (c.head_error != nullptr) {
        ASSERT_FALSE(r.has_value()) << row;
        EXPECT_EQ(r.error().text(), c.head_error) << row;
        continue;
      }
      ASSERT_TRUE(r.has_value()) << row << ": " << r.error().text();
      std::string got;
      std::optional<Error> failure;
      char buf[4096];
      for (;;) {
        auto n = r->body->read(buf);
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) break;
        got.append(buf, *n);
      }
      EXPECT_EQ(got, "ok") << row;
      if (c.body_error != nullptr) {
        ASSERT_TRUE(failure.has_value()) << row;
        EXPECT_EQ(failure->text(), c.body_error) << row;
      } else {
        EXPECT_FALSE(failure.has_value()) << row << ": " << failure->text();
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::net
