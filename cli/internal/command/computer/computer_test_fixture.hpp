// The fake service and a throw-away home for running the computer and service
// commands in process through the dispatch, as the binary would, with the
// streams and console flags a test chooses.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "internal/app/app.hpp"
#include "internal/command/test_outcome.hpp"
#include "platform/core/context.hpp"
#include "platform/io/io.hpp"

namespace vorn::command::testing {

using CommandOutcome = Outcome;

// What a run gets besides its arguments; the defaults are pipes everywhere.
struct RunSetup {
  io::Reader* in = nullptr;
  io::Writer* out = nullptr;
  io::Writer* err = nullptr;
  bool input_tty = false;
  bool output_tty = false;
  bool error_tty = false;
  Env env;
  Context ctx = Context::background();
};

class ComputerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VORN_TEST_TMP");
    const std::string root = base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp");
    // The build's own temporary directory is made by whichever test needs it first.
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    std::string pattern = root + "/vorn-computer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  CommandOutcome vorn(const std::vector<std::string>& args, RunSetup setup = {}) const {
    io::StringReader no_input("");
    io::StringWriter out, err;
    Env env{{"HOME", home_},
            {"XDG_CONFIG_HOME", home_ + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_test"}};
    for (const auto& [k, v] : setup.env) env[k] = v;
    app::SystemIO sys{setup.in != nullptr ? setup.in : &no_input,
                      setup.out != nullptr ? setup.out : &out,
                      setup.err != nullptr ? setup.err : &err,
                      setup.input_tty,
                      setup.output_tty,
                      setup.error_tty,
                      env};
    CommandOutcome o;
    o.status = app::run(setup.ctx, args, sys);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // Answers `method` `path` with this JSON text from now on.
  void reply(std::string method, std::string path, std::string body, int status = 200) {
    fake.route(std::move(method), std::move(path), fake::Reply::json(status, std::move(body)));
  }

  std::size_t requests() const { return fake.requests().size(); }

  fake::FakeService fake;
  std::string home_;
};

// A computer record as the service sends it, with `slug` as given.
inline std::string computer_record(std::string_view slug, std::string_view visibility = "private") {
  return R"({"id":"cmp_1","slug":")" + std::string(slug) +
         R"(","status":"running","created_at":"2025-01-01T00:00:00Z","visibility":")" + std::string(visibility) +
         R"(","network_policy":{"mode":"open"},"disk":9007199254740993})";
}

}  // namespace vorn::command::testing
