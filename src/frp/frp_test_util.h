// What the tunnel tests share: a reversible seal, so they can read what the
// state file keeps, and a state that counts as deployed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "frp/state.h"

namespace deck::frp::testing {

inline uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

inline std::string fileText(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "";
}

inline Result<std::string> testSeal(std::string_view b) { return "sbx1:" + StdEncoding.Encode(b); }
inline Result<std::string> testOpen(std::string_view t) {
  if (!HasPrefix(t, "sbx1:")) return Fail("not sealed");
  return StdEncoding.Decode(t.substr(5));
}

// Settings for 203.0.113.10 with a valid token and a matching deployment mark.
inline state deployedState(std::string_view purpose = "team_door", const Time& at = Time::FromUnix(1760000000)) {
  state st = defaultState();
  Config c;
  c.Host = "203.0.113.10";
  c.User = "root";
  c.AuthMethod = "password";
  c.Purpose = std::string(purpose);
  st.cfg = normalize(c);
  st.sec.Password = "vps-password-1";
  st.sec.Token = "Tk0123456789abcdefghijABCDEFGHIJ01234567";
  st.deployed = deployedMark{"203.0.113.10", "", std::string(purpose), false, at, "", Time()};
  return st;
}

}  // namespace deck::frp::testing
