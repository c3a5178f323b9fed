// A fake service and a throw-away configuration home for running the account
// commands in process through the dispatch, as the binary would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/test_outcome.hpp"
#include "fake_service/fake_service.hpp"
#include "internal/app/app.hpp"
#include "internal/config/config.hpp"
#include "platform/io/base64.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"

namespace vorn::command::testing {

// An access token shaped like a signed one that stays fresh for an hour.
inline std::string fresh_access_token(std::string_view tag) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string claims = "{\"exp\":" + std::to_string(now.count() + 3600) + ",\"sub\":\"" + std::string(tag) + "\"}";
  return "x." + io::base64url_encode(claims) + ".y";
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VORN_TEST_TMP");
    std::string pattern =
        (base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp")) + "/vorn-account-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // The environment of every run: this home, the fake service and, unless
  // removed with an empty value, an environment key.
  Env env(const Env& extra = {}) const {
    Env e{{"HOME", home_},
          {"XDG_CONFIG_HOME", home_ + "/config"},
          {"VORN_BASE_URL", fake.base_url()},
          {"VORN_API_KEY", std::string(kEnvironmentKey)}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  Outcome vorn(const std::vector<std::string>& args, const Env& extra = {}) const {
    io::StringReader in("");
    io::StringWriter out, err;
    app::SystemIO sys{&in, &out, &err, false, false, false, env(extra)};
    int status = app::run(Context::background(), args, sys);
    return {status, out.str(), err.str()};
  }

  // Stores a login as `vorn login` would leave it.
  void store(const config::File& file) const {
    auto st = config::update(env(), [&file](config::File loaded) -> Result<config::File> {
      loaded.api_key = file.api_key;
      loaded.session = file.session;
      return loaded;
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // Answers `method` `path` with this JSON text from now on.
  void reply(std::string method, std::string path, std::string body, int status = 200) {
    fake.route(std::move(method), std::move(path), fake::Reply::json(status, std::move(body)));
  }

  std::size_t requests() const { return fake.requests().size(); }

  // The Authorization header of the last request, or "" without one.
  std::string last_authorization() const {
    auto sent = fake.requests();
    if (sent.empty()) return "";
    return sent.back().header("Authorization").value_or("");
  }

  static constexpr std::string_view kEnvironmentKey = "vk_environment";

  fake::FakeService fake;
  std::string home_;
};

// One line of stdout per element, each followed by a newline.
inline std::string lines_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace vorn::command::testing
