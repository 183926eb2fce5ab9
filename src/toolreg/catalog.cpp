#include "toolreg/catalog.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/strings.h"
#include "toolreg/catalog_internal.h"

namespace deck::toolreg {

namespace {

struct Alias {
  std::string_view alias;
  std::string_view id;
};
constexpr std::array kAliases{
    Alias{"claude_code", "claude"},
    Alias{"claude-code", "claude"},
    Alias{"gemini-cli", "gemini"},
};

struct PackRow {
  std::string_view id;
  PackCaps caps;
};
const std::array<PackRow, 2>& PackTable() {
  static const std::array<PackRow, 2> rows{
      PackRow{"claude",
              PackCaps{.order = 1, .rules_format = "claude_md", .settings = true, .guard = true, .mcp = true}},
      PackRow{"codex", PackCaps{.order = 2, .rules_format = "agents_md"}},
  };
  return rows;
}

std::optional<std::string_view> AliasTarget(std::string_view id) {
  for (const auto& a : kAliases) {
    if (a.alias == id) return a.id;
  }
  return std::nullopt;
}

const Tool* Find(std::string_view normalized) {
  for (const auto& t : internal::Table()) {
    if (t.id == normalized) return &t;
  }
  return nullptr;
}

// A carrier for registry errors inside deck::Error, which wants Error().
struct ErrorCarrier {
  toolreg::Error value;
  std::string Error() const { return value.Text(); }
};

}  // namespace

bool internal::ValidEnvName(std::string_view name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string_view RuntimeOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string InstallSpec::For(std::string_view os) const {
  if (os == "windows") return windows;
  if (os == "darwin") return macos;
  return linux_cmd;
}

bool Tool::WizardVisible() const {
  if (win != "native" || status != "active" || tier == "guided") return false;
  return IsCore() || !install.windows.empty();
}

std::string Error::Text() const {
  std::string out = kind + ": " + msg;
  if (!hint.empty()) out += "(" + hint + ")";
  return out;
}

deck::Error Error::ToError() const { return deck::Error::Typed(ErrorCarrier{*this}); }

const Error* ErrorOf(const deck::Error& err) {
  const auto* carrier = err.As<ErrorCarrier>();
  return carrier != nullptr ? &carrier->value : nullptr;
}

std::string NormalizeID(std::string_view id) { return ToLower(TrimSpace(id)); }

std::vector<Tool> Catalog() { return internal::Table(); }

std::optional<Tool> Lookup(std::string_view id) {
  const Tool* t = Find(NormalizeID(id));
  if (t == nullptr) return std::nullopt;
  return *t;
}

std::string CanonicalToolID(std::string_view id) {
  std::string norm = NormalizeID(id);
  if (norm.empty() || Find(norm) != nullptr) return norm;
  if (auto target = AliasTarget(norm)) return std::string(*target);
  if (norm.find('_') != std::string::npos) {
    std::string hyphened = ReplaceAll(norm, "_", "-");
    if (auto target = AliasTarget(hyphened)) return std::string(*target);
    if (Find(hyphened) != nullptr) return hyphened;
  }
  return norm;
}

std::optional<PackCaps> LookupPackCaps(std::string_view id) {
  const std::string norm = NormalizeID(id);
  for (const auto& row : PackTable()) {
    if (row.id == norm) return row.caps;
  }
  return std::nullopt;
}

std::vector<std::string> PackToolIDs() {
  std::vector<std::pair<int, std::string>> rows;
  for (const auto& row : PackTable()) rows.emplace_back(row.caps.order, std::string(row.id));
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> ids;
  for (auto& [order, id] : rows) ids.push_back(std::move(id));
  return ids;
}

}  // namespace deck::toolreg
