// vorn-fake-service: the test fake with one fixed account and one computer,
// "demo", whose terminal is a real shell on this machine, for trying the binary
// by hand:
//
//   $ vorn-fake-service
//   http://127.0.0.1:41234
//   vk_demo_5f0c...
//   $ VORN_BASE_URL=http://127.0.0.1:41234 VORN_API_KEY=vk_demo_5f0c... vorn enter demo
//
// The second line is the key the demo computer's routes require (random, or
// VORN_FAKE_API_KEY when set): they hand out shells on this machine, so nobody
// else who can reach the loopback port gets one. The rest answers any credential:
//   GET  /api/auth/whoami   {"owner":{"email":"demo@example.com"}}
//   GET  /api/capabilities  a trial account's limits and defaults
//   GET  /api/computers     the demo computer only
// and the demo computer (fake_service/demo_terminal.hpp): its record, and
// terminal sessions that run $SHELL -i (or /bin/sh, or `sh -c` with a command)
// on a pseudo-terminal of the size asked for, attached over the terminal
// WebSocket with resize, detach (Ctrl-]) and resume with replay of what was
// missed. The shells run as the user who started the service, in its directory.
// Its proxy tickets (POST /api/computers/demo/proxy-ticket {"port": N}) open a
// WebSocket that forwards raw bytes to 127.0.0.1:N on this machine, for the
// bridge bench (bench/proxy_bridge) and for trying a forward by hand; the
// ticket requests too require the key.
// Everything else gets 404 {"detail":"not found"}. With VORN_FAKE_EXEC_MIB=N it
// also answers POST /api/computers/bench/exec/stream with N MiB of stdout frames
// and an exit frame, for bench/exec_stream.sh; with VORN_FAKE_SERVICE_LOG_MIB=N
// it answers GET /api/computers/bench/service/logs the same way with service log
// frames, and GET /api/computers/bench-big/service/logs with one 15 MiB frame,
// for bench/service_logs.sh. With VORN_FAKE_FILES_MIB=N the computer "bench"
// serves files for bench/files_transfer.sh: `files read` of N MiB, `files
// download` of one N MiB file (or, for the path "small", of 10,000 files of
// 1 KiB, and for "many", of 100,000), and `files upload` of anything, read and
// dropped. None of them is held in memory whole. With VORN_FAKE_COMPUTERS=N,
// GET /api/computers lists N generated computers (about 190 bytes each)
// instead of the demo one, for bench/list_scale.sh. Each request is logged on
// standard error. It runs until interrupted (SIGINT or SIGTERM); then every
// terminal's shell is hung up, killed if it lingers, and reaped before it exits.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <random>
#include <string>

#include "archives/tar_builder.hpp"
#include "fake_service/demo_proxy.hpp"
#include "fake_service/demo_terminal.hpp"
#include "fake_service/fake_service.hpp"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// `mib` pieces of 1 MiB, then the end: the same mebibyte each time.
std::function<vorn::fake::Bytes()> mebibytes(long mib) {
  return [left = mib, piece = vorn::fake::Bytes(std::string(kMiB, 'v'))]() mutable -> vorn::fake::Bytes {
    if (left <= 0) return {};
    --left;
    return piece;
  };
}

// An archive of the directory `dir` holding `count` files of 1 KiB, made a few
// hundred entries at a time.
std::function<std::string()> small_files(std::string dir, int count) {
  return [dir = std::move(dir), count, next = -1]() mutable -> std::string {
    if (next > count) return {};
    vorn::testing::TarBuilder piece;
    if (next < 0) {
      piece.dir(dir + "/");
      next = 0;
    }
    char name[64];
    for (int end = std::min(count, next + 256); next < end; ++next) {
      std::snprintf(name, sizeof name, "%s/f%06d", dir.c_str(), next);
      piece.file(name, std::string(1024, 's'));
    }
    if (next < count) return piece.entries();
    ++next;
    return piece.archive();
  };
}

void serve_bench_files(vorn::fake::FakeService& service, long mib) {
  service.route("GET", "/api/computers/bench/files/read", [mib](const vorn::fake::Request&) {
    vorn::fake::Reply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.generate = mebibytes(mib);
    return reply;
  });

  // One file's header, its data made as it goes, and the two zero blocks that end
  // an archive; or many small files.
  vorn::testing::TarBuilder header;
  header.add({.name = "big.bin", .mode = 0644, .size = std::uint64_t(mib) * kMiB});
  service.route("GET", "/api/computers/bench/files/download",
                [mib, head = header.entries()](const vorn::fake::Request& r) {
                  vorn::fake::Reply reply;
                  reply.headers = {{"Content-Type", "application/x-tar"}};
                  if (r.query.ends_with("small")) {
                    reply.generate = small_files("small", 10000);
                    return reply;
                  }
                  if (r.query.ends_with("many")) {
                    reply.generate = small_files("many", 100000);
                    return reply;
                  }
                  reply.chunks = {{head}};
                  reply.generate = [data = mebibytes(mib), ended = false]() mutable -> vorn::fake::Bytes {
                    if (auto piece = data(); !piece.empty()) return piece;
                    if (ended) return {};
                    ended = true;
                    return std::string(1024, '\0');
                  };
                  return reply;
                });

  service.route(
      "PUT", "/api/computers/bench/files/upload",
      [](const vorn::fake::Request& r) {
        return vorn::fake::Reply::json(200, R"({"path":"/home/velkin","files":1,"dirs":0,"bytes":)" +
                                                 std::to_string(r.body_size) + "}");
      },
      vorn::fake::BodyRule::kDiscard);
}

// N computers of the shape the service sends, each about 190 bytes of JSON.
std::string computer_list(long n) {
  std::string body = R"({"computers":[)";
  body.reserve(static_cast<std::size_t>(n) * 200 + 32);
  char record[512];
  for (long i = 0; i < n; ++i) {
    std::snprintf(record, sizeof record,
                  R"(%s{"id":"cmp_%08ld","slug":"box-%ld","status":"%s","created_at":"2026-01-01T00:00:00Z",)"
                  R"("visibility":"private","power_state":"on",)"
                  R"("network_policy":{"mode":"open","allowed_hosts":[]}})",
                  i == 0 ? "" : ",", i, i, i % 3 == 0 ? "cold" : "running");
    body += record;
  }
  body += "]}";
  return body;
}

}  // namespace

int main() {
  // Block the stop signals before the service starts its thread, so only
  // sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vorn::fake::FakeService service;
  auto logged = [](vorn::fake::Reply reply) {
    return [reply = std::move(reply)](const vorn::fake::Request& r) {
      std::fprintf(stderr, "%s %s\n", r.method.c_str(), r.target.c_str());
      return reply;
    };
  };
  service.route("GET", "/api/auth/whoami",
                logged(vorn::fake::Reply::json(200, R"({"owner":{"email":"demo@example.com"}})")));
  service.route("GET", "/api/capabilities",
                logged(vorn::fake::Reply::json(
                    200, R"({"default_visibility":"private",)"
                         R"("computer_quota":{"limit":3},)"
                         R"("resources":{"allocation":{"vcpu":2,"guest_memory_ceiling_mib":4096,)"
                         R"("guest_memory_bootstrap_mib":1024,"account_memory_allocation_mib":8192}},)"
                         R"("lifecycle":{"idle_ttl":"15m","cold_persistence":"30d","external_http_wake":"enabled"},)"
                         R"("transfers":{"single_file_bytes":104857600,"archive_payload_bytes":1073741824,)"
                         R"("archive_entries":100000,"upload_request_bytes":1073741824,)"
                         R"("exec_stream_stdin_bytes":16777216},)"
                         R"("network":{"protocols":["http","https"],"connect_ports":[443],"allowed_host_limit":64,)"
                         R"("direct_public_protocols_by_mode":{"open":["tcp","udp"],"allowlist":["tcp"],"none":[]}}})")));
  std::string key;
  if (const char* given = std::getenv("VORN_FAKE_API_KEY"); given != nullptr && *given != '\0') {
    key = given;
  } else {
    std::random_device random;
    char hex[9];
    key = "vk_demo_";
    for (int i = 0; i < 4; ++i) {
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
      key += hex;
    }
  }
  auto demo = vorn::fake::serve_demo_terminal(
      service, {.api_key = key, .on_request = [](const vorn::fake::Request& r) {
                  std::fprintf(stderr, "%s %s\n", r.method.c_str(), r.path.c_str());
                }});

  vorn::fake::serve_demo_proxy(service, {.api_key = key, .on_request = [](const vorn::fake::Request& r) {
                                          std::fprintf(stderr, "%s %s\n", r.method.c_str(), r.path.c_str());
                                        }});

  if (const char* mib = std::getenv("VORN_FAKE_EXEC_MIB")) {
    vorn::fake::Reply stream;
    stream.headers = {{"Content-Type", "application/x-ndjson"}};
    const std::string frame = R"({"type":"stdout","stdout":")" + std::string(65536 - 30, 'x') + "\"}\n";
    std::string frames;
    while (frames.size() + frame.size() <= (1u << 20)) frames += frame;
    const vorn::fake::Bytes mebibyte(std::move(frames));  // one buffer, sent again and again
    stream.chunks.push_back({R"({"type":"pid","pid":1})" "\n"});
    for (long i = 0, n = std::strtol(mib, nullptr, 10); i < n; ++i) stream.chunks.push_back({mebibyte});
    stream.chunks.push_back({R"({"type":"exit","exit_code":0})" "\n"});
    service.route("POST", "/api/computers/bench/exec/stream", std::move(stream));
  }

  if (const char* mib = std::getenv("VORN_FAKE_SERVICE_LOG_MIB")) {
    vorn::fake::Reply stream;
    stream.headers = {{"Content-Type", "application/x-ndjson"}};
    const std::string frame = R"({"type":"stdout","id":1,"stdout":")" + std::string(65536 - 40, 'x') + "\"}\n";
    std::string frames;
    while (frames.size() + frame.size() <= (1u << 20)) frames += frame;
    const vorn::fake::Bytes mebibyte(std::move(frames));  // one buffer, sent again and again
    for (long i = 0, n = std::strtol(mib, nullptr, 10); i < n; ++i) stream.chunks.push_back({mebibyte});
    const std::string exit_frame = R"({"type":"exit","id":2,"exit_code":0})" "\n";
    stream.chunks.push_back({exit_frame});
    service.route("GET", "/api/computers/bench/service/logs", stream);

    vorn::fake::Reply big;
    big.headers = stream.headers;
    big.chunks = {{R"({"type":"stdout","id":1,"stdout":")" + std::string(15u << 20, 'y') + "\"}\n"}, {exit_frame}};
    service.route("GET", "/api/computers/bench-big/service/logs", std::move(big));
  }
  if (const char* mib = std::getenv("VORN_FAKE_FILES_MIB")) serve_bench_files(service, std::strtol(mib, nullptr, 10));
  if (const char* n = std::getenv("VORN_FAKE_COMPUTERS")) {
    // Registered after the demo's own list, so it wins.
    service.route("GET", "/api/computers",
                  logged(vorn::fake::Reply::json(200, computer_list(std::strtol(n, nullptr, 10)))));
  }

  std::printf("%s\n%s\n", service.base_url().c_str(), key.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
