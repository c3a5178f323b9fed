// vorn-fake-service: the test fake with one fixed account, for trying the
// binary by hand:
//
//   $ vorn-fake-service
//   http://127.0.0.1:41234
//   $ VORN_BASE_URL=http://127.0.0.1:41234 VORN_API_KEY=anything vorn whoami
//
// It serves, for any credential:
//   GET  /api/auth/whoami   {"email":"demo@example.com","user_id":"usr_demo","plan":"trial"}
//   GET  /api/capabilities  {"capabilities":[]}
//   GET  /api/computers     {"computers":[]}
// and 404 {"detail":"not found"} for everything else. With VORN_FAKE_EXEC_MIB=N it
// also answers POST /api/computers/bench/exec/stream with N MiB of stdout frames
// and an exit frame, for bench/exec_stream.sh. Each request is logged on
// standard error. It runs until interrupted (SIGINT or SIGTERM).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_service/fake_service.hpp"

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
                logged(vorn::fake::Reply::json(
                    200, R"({"email":"demo@example.com","user_id":"usr_demo","plan":"trial"})")));
  service.route("GET", "/api/capabilities", logged(vorn::fake::Reply::json(200, R"({"capabilities":[]})")));
  service.route("GET", "/api/computers", logged(vorn::fake::Reply::json(200, R"({"computers":[]})")));

  if (const char* mib = std::getenv("VORN_FAKE_EXEC_MIB")) {
    vorn::fake::Reply stream;
    stream.headers = {{"Content-Type", "application/x-ndjson"}};
    const std::string frame = R"({"type":"stdout","stdout":")" + std::string(65536 - 30, 'x') + "\"}\n";
    std::string mebibyte;
    while (mebibyte.size() + frame.size() <= (1u << 20)) mebibyte += frame;
    stream.chunks.push_back({R"({"type":"pid","pid":1})" "\n"});
    for (long i = 0, n = std::strtol(mib, nullptr, 10); i < n; ++i) stream.chunks.push_back({mebibyte});
    stream.chunks.push_back({R"({"type":"exit","exit_code":0})" "\n"});
    service.route("POST", "/api/computers/bench/exec/stream", std::move(stream));
  }

  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
