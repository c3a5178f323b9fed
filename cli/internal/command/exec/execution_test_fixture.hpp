// A fake service and a throw-away home for running run and exec in process
// through the dispatch, as the binary would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/command/test_outcome.hpp"
#include "fake_service/fake_service.hpp"
#include "internal/app/app.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"

namespace vorn::command::testing {

class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VORN_TEST_TMP");
    std::string pattern = (base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp")) +
                          "/vorn-exec-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  Outcome vorn(const std::vector<std::string>& args, const std::string& input = "") {
    io::StringReader in(input);
    io::StringWriter out, err;
    Env env{{"HOME", home_},
            {"XDG_CONFIG_HOME", home_ + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_test"}};
    app::SystemIO sys{&in, &out, &err, false, false, false, env};
    int status = app::run(Context::background(), args, sys);
    return {status, out.str(), err.str()};
  }

  // The body of the only request, parsed; null when there was not exactly one.
  json::Value sent_body() const {
    auto requests = fake.requests();
    if (requests.size() != 1) return json::Value();
    return json::parse(requests[0].body).value_or(json::Value());
  }

  fake::FakeService fake;
  std::string home_;
};

}  // namespace vorn::command::testing
