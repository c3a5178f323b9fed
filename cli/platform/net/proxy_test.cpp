#include <gtest/gtest.h>

#include "platform/net/http.hpp"

namespace vorn::net {
namespace {

TEST(ProxySettings, FromEnvironmentPrefersUpperCase) {
  struct Case {
    const char* name;
    Env env;
    ProxySettings want;
  };
  // In "empty upper falls back", HTTPS_PROXY is set but empty, so https_proxy is used while the
  // other two stay empty.
  const Case cases[] = {
      {"none", {}, {}},
      {"lower only",
       {{"http_proxy", "http://l:1"}, {"https_proxy", "http://ls:2"}, {"no_proxy", "lower.test"}},
       {"http://l:1", "http://ls:2", "lower.test"}},
      {"upper wins",
       {{"HTTP_PROXY", "http://U:1"},
        {"http_proxy", "http://l:1"},
        {"HTTPS_PROXY", "http://US:2"},
        {"https_proxy", "http://ls:2"},
        {"NO_PROXY", "upper.test"},
        {"no_proxy", "lower.test"}},
       {"http://U:1", "http://US:2", "upper.test"}},
      {"empty upper falls back", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://ls:2"}}, {"", "http://ls:2", ""}},
  };
  for (const auto& c : cases) {
    auto got = ProxySettings::from_environment(c.env);
    EXPECT_EQ(got.http_proxy, c.want.http_proxy) << c.name;
    EXPECT_EQ(got.https_proxy, c.want.https_proxy) << c.name;
    EXPECT_EQ(got.no_proxy, c.want.no_proxy) << c.name;
  }
}

TEST(ProxySettings, ProxyForDestination) {
  const std::string kHttps = "http://secure-proxy:3128";
  const std::string kHttp = "http://plain-proxy:8080";
  struct Case {
    const char* no_proxy;
    const char* scheme;
    const char* host;
    int port;
    bool proxied;
  };
  const Case cases[] = {
      // Scheme picks the proxy; loopback never goes through one.
      {"", "https", "api.vorn.test", 443, true},
      {"", "http", "api.vorn.test", 80, true},
      {"", "ftp", "api.vorn.test", 21, false},
      {"", "https", "localhost", 443, false},
      {"", "https", "127.0.0.1", 443, false},
      {"", "https", "127.9.8.7", 443, false},
      {"", "https", "::1", 443, false},
      {"", "https", "[::1]", 443, false},
      {"", "https", "::ffff:127.0.0.1", 443, false},
      {"", "https", "128.0.0.1", 443, true},
      // "*" and host names.
      {"*", "https", "api.vorn.test", 443, false},
      {" * ", "https", "api.vorn.test", 443, false},
      {"vorn.test", "https", "vorn.test", 443, false},
      {"vorn.test", "https", "api.vorn.test", 443, false},
      {"vorn.test", "https", "badvorn.test", 443, true},
      {".vorn.test", "https", "api.vorn.test", 443, false},
      {".vorn.test", "https", "vorn.test", 443, true},
      {"*.vorn.test", "https", "api.vorn.test", 443, false},
      {"*.vorn.test", "https", "vorn.test", 443, true},
      {"VORN.TEST", "https", "Api.Vorn.Test", 443, false},
      {"other.test, ,vorn.test", "https", "api.vorn.test", 443, false},
      {"other.test", "https", "api.vorn.test", 443, true},
      // Ports.
      {"vorn.test:8443", "https", "api.vorn.test", 8443, false},
      {"vorn.test:8443", "https", "api.vorn.test", 443, true},
      {"10.1.2.3:80", "http", "10.1.2.3", 80, false},
      {"10.1.2.3:80", "http", "10.1.2.3", 81, true},
      {"[2001:db8::1]:443", "https", "2001:db8::1", 443, false},
      {"[2001:db8::1]:443", "https", "2001:db8::1", 444, true},
      // IP literals and CIDR blocks; names are never resolved to match them.
      {"10.1.2.3", "https", "10.1.2.3", 443, false},
      {"10.1.2.3", "https", "10.1.2.4", 443, true},
      {"2001:db8::1", "https", "[2001:db8::1]", 443, false},
      {"2001:db8::1", "https", "2001:db8::2", 443, true},
      {"10.0.0.0/8", "https", "10.200.3.4", 443, false},
      {"10.0.0.0/8", "https", "11.0.0.1", 443, true},
      {"192.168.4.0/22", "https", "192.168.7.255", 443, false},
      {"192.168.4.0/22", "https", "192.168.8.0", 443, true},
      {"0.0.0.0/0", "https", "8.8.8.8", 443, false},
      {"2001:db8::/32", "https", "2001:db8:ffff::1", 443, false},
      {"2001:db8::/32", "https", "2001:db9::1", 443, true},
      {"10.0.0.0/8", "https", "ten.example", 443, true},
      {"10.0.0.0/8", "https", "2001:db8::1", 443, true},
  };
  for (const auto& c : cases) {
    // The fields are given in the order http_proxy, https_proxy, no_proxy, so kHttp comes first.
    ProxySettings s{kHttp, kHttps, c.no_proxy};
    auto got = s.proxy_for(c.scheme, c.host, c.port);
    std::string label = std::string(c.no_proxy) + " | " + c.scheme + "://" + c.host + ":" + std::to_string(c.port);
    if (!c.proxied) {
      EXPECT_EQ(got, std::nullopt) << label;
    } else {
      // A proxied case expects the proxy of its own scheme, which tells a wrong scheme choice
      // apart from a wrong bypass.
      EXPECT_EQ(got, std::string(c.scheme) == "https" ? kHttps : kHttp) << label;
    }
  }
}

TEST(ProxySettings, ProxyWithoutSchemeIsHttp) {
  ProxySettings s{"", "corp-proxy:3128", ""};
  EXPECT_EQ(s.proxy_for("https", "api.vorn.test", 443), "http://corp-proxy:3128");
  EXPECT_EQ(s.proxy_for("http", "api.vorn.test", 80), std::nullopt);
  EXPECT_EQ(s.proxy_for_scheme("https"), "http://corp-proxy:3128");
}

}  // namespace
}  // namespace vorn::net
