// The folder context menu "Kavra Deck": the records shared with the registry
// side, the wanted menu built from the program path, the installed tools and
// the language, and the exact keys and values it needs under the two menu
// roots. Nothing here touches the registry.
//
// The ownership guard (IsOwned, AssertOwned) is what every write, delete and
// restore passes through, so no other key of the user's hive can be changed,
// not even through a hand-edited backup.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace deck::shellmenu {

using Json = nlohmann::ordered_json;

inline constexpr uint32_t kRegSZ = 1;
inline constexpr uint32_t kRegExpandSZ = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSZ = 7;
inline constexpr uint32_t kRegQword = 11;

// The folder root (right-click on a folder), then the background root
// (right-click inside an open folder).
const std::array<std::string, 2>& Roots();

// One registry value; also its form inside backups.
struct Value {
  std::string Name{};  // empty: the key's default value
  uint32_t Type = kRegSZ;
  std::string Str{};                // REG_SZ, REG_EXPAND_SZ (unexpanded)
  std::vector<std::string> Strs{};  // REG_MULTI_SZ
  uint64_t Int = 0;                 // REG_DWORD, REG_QWORD
  std::string Bin{};                // every other type

  std::string Display() const;
};
void to_json(Json& j, const Value& v);
Result<Value> valueFromJSON(const Json& j);

struct KeyDump {
  std::string Path;  // relative to the current user's hive
  std::vector<Value> Values;
};
void to_json(Json& j, const KeyDump& k);
Result<KeyDump> keyDumpFromJSON(const Json& j);

struct Item {
  std::string ID;  // "assist", "distill" or "terminal:<tool>"
  std::string Label;
  std::string Icon;
  std::string Command;
  std::string Tool;
};
void to_json(Json& j, const Item& i);

struct Spec {
  std::string Exe;
  std::vector<Item> Items;

  Result<Spec> Select(const std::vector<std::string>& ids, bool allTools) const;
  std::vector<KeyDump> Plan() const;
};

// One line of a preview.
struct RegChange {
  std::string Op;  // "set", "delete-value", "delete-key"
  std::string Key;
  std::string Name;
  std::string Type;
  std::string Value;
  bool Exists = false;
  std::string Old;
  bool Unchanged = false;
};
void to_json(Json& j, const RegChange& c);

struct Labels {
  std::string assist;
  std::string distill;
  std::string terminal;  // with one %s for the tool's caption
};
Labels labelsFor(std::string_view lang);
std::string DisplayTool(std::string_view tool);
bool ValidTool(std::string_view tool);
bool isAbsExe(std::string_view p);

Result<Spec> Build(std::string_view exe, const std::vector<std::string>& tools, std::string_view lang);

std::string CommandLine(std::string_view exe, std::string_view action, std::string_view tool);
std::string subKeyName(int n, std::string_view id);
std::string idFromSubKey(std::string_view name);

const Error& ErrOutOfScope();
bool IsOwned(std::string_view path);
Result<void> AssertOwned(std::string_view path);

std::string ExeFromCommand(std::string_view command);
std::string TypeName(uint32_t type);
bool sameValue(const Value& a, const Value& b);

// The text the program runs for a menu entry is `"<exe>" "<link>"`, where
// the link ends in the folder placeholder; cmdLinkPrefix gives the link
// before that placeholder, empty when the command has another shape.
inline constexpr std::string_view kFolderPlaceholder = "%V\\.";
std::string cmdLinkPrefix(std::string_view command);

}  // namespace deck::shellmenu
