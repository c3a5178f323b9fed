// Shared by the tests of this package: a private configuration home, a fake
// service, clients aimed at it and made-up access tokens.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fake_service/fake_service.hpp"
#include "internal/api/api.hpp"
#include "platform/io/base64.hpp"

namespace vorn::api::testfix {

inline std::string base64url(std::string_view data) { return io::base64url_encode(data); }

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Freshness is judged in whole seconds, so a token just past the 30-second margin
// turns stale when a second boundary passes between making and checking it.
// Starting right after a boundary leaves the test a whole second.
inline void start_of_next_second() {
  auto now = std::chrono::system_clock::now();
  auto next = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1));
  std::this_thread::sleep_until(next);
}

// A token shaped like a signed one whose claims are the given JSON text.
inline std::string token_with_claims(std::string_view claims) { return "x." + base64url(claims) + ".y"; }

// A token that expires `seconds` from now.
inline std::string token_expiring_in(std::int64_t seconds, std::string_view tag = "t") {
  return token_with_claims("{\"exp\":" + std::to_string(unix_now() + seconds) + ",\"sub\":\"" + std::string(tag) +
                           "\"}");
}

// Checks every field of the api::Error an error carries.
inline void expect_api_error(const vorn::Error& err, std::string_view message, std::string_view code, int exit_code,
                             int status_code) {
  EXPECT_EQ(err.text(), message);
  const Error* e = err.find<Error>();
  ASSERT_NE(e, nullptr) << "not an api error: " << err.text();
  EXPECT_EQ(e->message, message);
  EXPECT_EQ(e->code, code);
  EXPECT_EQ(e->exit_code, exit_code);
  EXPECT_EQ(e->status_code, status_code);
}

// Restores the real route time-outs when a test that shortened them ends.
class ScopedTimeoutScale {
 public:
  explicit ScopedTimeoutScale(double scale) { testing::set_timeout_scale(scale); }
  ~ScopedTimeoutScale() { testing::set_timeout_scale(1.0); }
  ScopedTimeoutScale(const ScopedTimeoutScale&) = delete;
  ScopedTimeoutScale& operator=(const ScopedTimeoutScale&) = delete;
};

// HOME and XDG_CONFIG_HOME point into a fresh temporary directory, so nothing of
// the real account is read or changed.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VORN_TEST_TMP");
    std::string root = base != nullptr && *base != '\0' ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string tmpl = root + "/api-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    env_["HOME"] = dir_;
    env_["XDG_CONFIG_HOME"] = dir_ + "/xdg";
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string config_path() const { return dir_ + "/xdg/velkin/config.json"; }

  // A client of the fake service over this test's environment plus `extra`.
  Client client(const Env& extra = {}) const {
    Env env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    auto c = Client::make(env, fake_.base_url());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return std::move(*c);
  }

  void store(const config::File& file) {
    auto st = config::update(env_, [&](config::File) -> Result<config::File> { return file; });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  std::optional<config::File> stored() const {
    auto f = config::load(env_);
    if (!f) return std::nullopt;
    return *f;
  }

  fake::FakeService fake_;
  Env env_;
  std::string dir_;
};

}  // namespace vorn::api::testfix
