#include "dlengine/nmh_env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"

namespace deck::dlengine {

std::string NmhAccount() {
  if (const char* u = ::getenv("USERNAME")) {
    if (std::string t(TrimSpace(u)); !t.empty()) return t;
  }
  struct passwd pw{};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) != 0 || res == nullptr || res->pw_name == nullptr)
    return "";
  std::string name = res->pw_name;
  if (auto cut = name.find_last_of("\\/"); cut != std::string::npos) name = name.substr(cut + 1);
  return std::string(TrimSpace(name));
}

std::string NmhPipeName(std::string_view account) {
  if (account.empty()) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\\\.\\pipe\\kavra-deck-dl-";
  for (unsigned char c : ToLower(account)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace deck::dlengine
