// What the hub console's tests share: the reseller settings pointed at a hub,
// and the fake hub's request log as one line a request. Test code only.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appconfig/settings.h"
#include "hub/admin/fake_hub_test_util.h"

namespace deck::app::hubconsole::testing {

// The reseller section of app-settings.json naming this hub and admin token.
inline void useHub(const std::string& url, const std::string& token) {
  auto s = appconfig::LoadAppSettings();
  ASSERT_TRUE(s);
  s->reseller.hubUrl = url;
  s->reseller.adminToken = token;
  auto r = appconfig::SaveAppSettings(&*s);
  ASSERT_TRUE(r) << r.error().message();
}

// Each request since the log was cleared, as "METHOD path[?query][ body]".
inline std::vector<std::string> requestLines(const hub::admin::testing::FakeHub& hub) {
  std::vector<std::string> out;
  for (const auto& r : hub.Requests()) {
    std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    if (!r["query"].get<std::string>().empty()) line += "?" + r["query"].get<std::string>();
    if (!r["body"].get<std::string>().empty()) line += " " + r["body"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

}  // namespace deck::app::hubconsole::testing
