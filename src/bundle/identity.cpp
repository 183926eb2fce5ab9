#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "bundle/codec.h"

namespace deck::bundle {

namespace {

void addOnce(std::vector<std::string>& list, std::string_view raw) {
  std::string v(TrimSpace(raw));
  if (v.empty() || std::find(list.begin(), list.end(), v) != list.end()) return;
  list.push_back(std::move(v));
}

}  // namespace

Identity bundleIdentity() {
  Identity id;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    const std::string h(host);
    id.Hostnames.push_back(h);
    if (auto dot = h.find('.'); dot != std::string::npos && dot > 0) id.Hostnames.push_back(h.substr(0, dot));
  }
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    if (pw.pw_name != nullptr) {
      std::string name(pw.pw_name);
      // A domain-qualified account name gives the bare name.
      if (auto cut = name.find_last_of("\\/"); cut != std::string::npos) name = name.substr(cut + 1);
      addOnce(id.Usernames, name);
    }
    if (pw.pw_dir != nullptr) {
      std::string dir(pw.pw_dir);
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      const std::string last = dir.substr(dir.find_last_of('/') + 1);
      if (!last.empty() && last != "." && last != "\\" && last != "/") addOnce(id.Usernames, last);
    }
  }
  for (const char* var : {"USERNAME", "USER"}) {
    if (auto v = Getenv(var)) addOnce(id.Usernames, *v);
  }
  return id;
}

}  // namespace deck::bundle
