// The deck:// scheme for the current user: the class key in the user hive
// (read by the features that mirror the Windows registry) and, for the Linux
// desktop, a hidden desktop entry that is the default handler of
// x-scheme-handler/deck, so a click on a link starts this executable with it.
#include <filesystem>
#include <string>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/strings.h"
#include "deeplink/server.h"
#include "platform/process/process.h"
#include "platform/winreg/winreg.h"

namespace deck::deeplink {

namespace {

constexpr std::string_view kDesktopFile = "kavra-deck-url.desktop";
constexpr std::string_view kSchemeMime = "x-scheme-handler/deck";

Result<void> setIfDifferent(platform::winreg::Hive& hive, std::string_view key, std::string_view name,
                            std::string_view value, std::string_view step) {
  if (auto cur = hive.GetString(key, name); cur && *cur == value) return {};
  if (auto r = hive.SetString(key, name, value); !r)
    return Fail(Error("deeplink register: " + std::string(step) + ": " + r.error().message(), r.error()));
  return {};
}

// The path as one argument of an Exec line: quoted, with the characters the
// quoting reserves escaped, then backslashes escaped again for the string
// level, and '%' doubled so it is not a field code.
std::string execQuoted(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

Result<std::string> applicationsDir() {
  std::string data = Getenv("XDG_DATA_HOME").value_or("");
  if (data.empty() || data[0] != '/') {
    auto home = HomeDir();
    if (!home) return Fail(Error("deeplink register: " + home.error().message(), home.error()));
    data = *home + "/.local/share";
  }
  return data + "/applications";
}

Result<void> registerDesktopEntry(const std::string& exe) {
  auto apps = applicationsDir();
  if (!apps) return Fail(apps.error());
  const std::string& dir = *apps;
  std::string path = dir + "/" + std::string(kDesktopFile);
  std::string want =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kavra Deck\n"
      "Exec=" + execQuoted(exe) + " %u\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/deck;\n";
  if (auto cur = ReadFile(path); !cur || *cur != want) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail("deeplink register: create " + dir + ": " + ec.message());
    if (auto r = atomicfile::WriteFile(path, want, 0644); !r)
      return Fail(Error("deeplink register: write " + path + ": " + r.error().message(), r.error()));
  }
  // Without xdg-utils the entry still serves desktops that read MimeType.
  auto tool = platform::process::LookPath("xdg-mime");
  if (!tool) return {};
  platform::process::Command query;
  query.path = *tool;
  query.args = {"query", "default", std::string(kSchemeMime)};
  query.timeout = std::chrono::seconds(10);
  if (auto out = platform::process::Run(query); out && TrimSpace(out->stdout_data) == kDesktopFile) return {};
  platform::process::Command set = query;
  set.args = {"default", std::string(kDesktopFile), std::string(kSchemeMime)};
  auto out = platform::process::Run(set);
  if (!out) return Fail(Error("deeplink register: xdg-mime: " + out.error().message(), out.error()));
  if (out->exit_code != 0)
    return Fail("deeplink register: xdg-mime default: exit " + std::to_string(out->exit_code) + ": " +
                std::string(TrimSpace(out->stderr_data)));
  return {};
}

}  // namespace

Result<void> Register(const std::string& exe) {
  if (exe.empty() || exe.find_first_of("\r\n") != std::string::npos) return Fail("deeplink register: bad executable path");
  auto hive = platform::winreg::CurrentUser();
  const std::string root = "Software\\Classes\\deck";
  if (auto r = setIfDifferent(hive, root, "", "URL:Kavra Deck Protocol", "set default value"); !r) return r;
  if (auto r = setIfDifferent(hive, root, "URL Protocol", "", "set URL Protocol"); !r) return r;
  if (auto r = setIfDifferent(hive, root + "\\DefaultIcon", "", exe + ",0", "set DefaultIcon"); !r) return r;
  if (auto r = setIfDifferent(hive, root + "\\shell\\open\\command", "", "\"" + exe + "\" \"%1\"", "set command value");
      !r)
    return r;
  return registerDesktopEntry(exe);
}

}  // namespace deck::deeplink
