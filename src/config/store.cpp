#include "config/store.h"

#include <cerrno>
#include <cstdio>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "secretbox/secretbox.h"

namespace deck::config {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kExt = ".json";

// The extension as filepath.Ext sees it: from the last dot of the base name.
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool HasDrivePrefix(std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return false;
  char c = name[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

Result<void> checkNames(std::string_view tool, std::string_view name) {
  if (auto r = validateConfigName(tool); !r) return Fail(Errorf("invalid tool name: %w", r.error()));
  return validateConfigName(name);
}

std::string Marshal(const Json& j) { return json::Marshal(j); }

}  // namespace

Result<void> validateConfigName(std::string_view name) {
  if (name.empty()) return Fail("config name must not be empty");
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return Fail(Errorf("config name contains invalid characters: %q", name));
  }
  // A name that is not its own last path element would leave the tool
  // folder; on Windows a drive prefix does that without any separator.
  if (HasDrivePrefix(name)) return Fail(Errorf("config name must not contain path separators: %q", name));
  return {};
}

template <class D>
Result<void> SealSecrets(D& doc) {
  std::optional<Error> failed;
  auto fn = [&](const std::string&, std::string& value) {
    if (failed || value.empty() || secretbox::IsSealed(value)) return;
    auto sealed = secretbox::Seal(value);
    if (!sealed) {
      failed = sealed.error();
      return;
    }
    value = std::move(*sealed);
  };
  VisitSecrets(doc, "", fn);
  if (failed) return Fail(*failed);
  return {};
}

template <class D>
Result<void> OpenSecrets(D& doc) {
  std::optional<Error> failed;
  auto fn = [&](const std::string& path, std::string& value) {
    if (failed || !secretbox::IsSealed(value)) return;  // plain values written before sealing load as they are
    auto opened = secretbox::Open(value);
    if (!opened) {
      failed = Errorf("sealed field %s cannot be opened on this account: %w", path, opened.error());
      return;
    }
    value = std::move(*opened);
  };
  VisitSecrets(doc, "", fn);
  if (failed) return Fail(*failed);
  return {};
}

Result<std::string> Store::documentPath(std::string_view tool, std::string_view name) const {
  if (auto r = checkNames(tool, name); !r) return Fail(r.error());
  return JoinPath(JoinPath(configDir, tool), std::string(name) + std::string(kExt));
}

Result<void> Store::writeDocument(std::string_view tool, std::string_view name, Result<Json> sealed) const {
  auto path = documentPath(tool, name);
  if (!path) return Fail(path.error());
  if (auto r = MkdirAll(ParentDir(*path), 0755); !r) return Fail(Errorf("failed to create tool directory: %w", r.error()));
  if (!sealed) return Fail(Errorf("failed to marshal config: %w", sealed.error()));
  if (auto r = atomicfile::WriteWithBak(*path, Marshal(*sealed), 0600, atomicfile::JSONValid); !r) {
    return Fail(Errorf("failed to write config file: %w", r.error()));
  }
  return {};
}

Result<std::string> Store::readDocument(std::string_view tool, std::string_view name,
                                        const std::function<Result<void>(std::string_view)>& decode) const {
  auto path = documentPath(tool, name);
  if (!path) return Fail(path.error());
  auto text = atomicfile::ReadLastGood(*path, atomicfile::JSONValid);
  if (!text) {
    if (text.error().Is(ErrNotExist())) return Fail(Errorf("config not found: %s/%s", tool, name));
    return Fail(Errorf("failed to read config file: %w", text.error()));
  }
  auto first = decode(*text);
  if (first) return text;
  // Valid JSON of the wrong shape: the last-good copy counts only when it
  // decodes into a document of the same kind.
  auto copy = atomicfile::FallbackLastGood(*path, *text, [&](std::string_view data) {
    return atomicfile::JSONValid(data) && decode(data).has_value();
  });
  if (!copy) return Fail(Errorf("failed to unmarshal config: %w", first.error()));
  return copy;
}

template <class D>
Result<void> Store::saveConfig(std::string_view tool, std::string_view name, const D* doc) const {
  Result<Json> sealed = Json(nullptr);
  if (doc != nullptr) {
    // The caller's document keeps its clear values.
    D copy = *doc;
    if (auto r = SealSecrets(copy); !r) {
      sealed = Fail(r.error());
    } else {
      sealed = ToJSON(copy);
    }
  }
  return writeDocument(tool, name, std::move(sealed));
}

template <class D>
Result<void> Store::loadConfig(std::string_view tool, std::string_view name, D& target) const {
  auto decodeText = [](std::string_view text, D& out) -> Result<void> {
    auto j = json::Unmarshal(text);
    if (!j) return Fail(j.error());
    return FromJSON(*j, out);
  };
  auto text = readDocument(tool, name, [&](std::string_view data) {
    D probe;
    return decodeText(data, probe);
  });
  if (!text) return Fail(text.error());
  // A fresh document: a copy served from the last-good file must not mix
  // with fields of the damaged one.
  D doc{};
  if (auto r = decodeText(*text, doc); !r) return Fail(Errorf("failed to unmarshal config: %w", r.error()));
  // A secret that cannot be opened fails the load rather than hand out a
  // half-opened document.
  if (auto r = OpenSecrets(doc); !r) return Fail(Errorf("failed to read config file: %w", r.error()));
  target = std::move(doc);
  return {};
}

Result<std::optional<std::vector<std::string>>> Store::ListConfigs(std::string_view tool) const {
  std::string dir = JoinPath(configDir, tool);
  auto entries = ListDir(dir);
  if (!entries) {
    if (entries.error().Is(ErrNotExist())) return std::optional<std::vector<std::string>>(std::vector<std::string>{});
    return Fail(Errorf("failed to read directory: %w", entries.error()));
  }
  std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::optional<std::vector<std::string>> names;
  for (const auto& e : *entries) {
    if (e.is_dir || Extension(e.name) != kExt) continue;
    if (!names) names.emplace();
    names->push_back(e.name.substr(0, e.name.size() - kExt.size()));
  }
  return names;
}

Result<void> Store::DeleteConfig(std::string_view tool, std::string_view name) const {
  auto path = documentPath(tool, name);
  if (!path) return Fail(path.error());
  if (::remove(path->c_str()) != 0) {
    int code = errno;
    if (code == ENOENT) return Fail(Errorf("config not found: %s/%s", tool, name));
    return Fail(Errorf("failed to delete config: %w", ErrnoError("remove " + *path, code)));
  }
  // The companions go too; a failure to remove one leaves a harmless copy.
  ::remove((*path + ".bak").c_str());
  std::string bad_prefix = std::string(name) + std::string(kExt) + ".bad-";
  if (auto entries = ListDir(ParentDir(*path))) {
    for (const auto& e : *entries) {
      if (e.is_dir || !HasPrefix(e.name, bad_prefix) || HasSuffix(e.name, kExt)) continue;
      ::remove(JoinPath(ParentDir(*path), e.name).c_str());
    }
  }
  return {};
}

#define DECK_CONFIG_TYPED(Tool, store_name)                                                    \
  Result<void> Store::Save##Tool##Config(std::string_view name, const Tool##Config* doc) const { \
    return saveConfig(store_name, name, doc);                                                  \
  }                                                                                            \
  Result<Tool##Config> Store::Load##Tool##Config(std::string_view name) const {                \
    Tool##Config doc;                                                                          \
    if (auto r = loadConfig(store_name, name, doc); !r) return Fail(r.error());                \
    return doc;                                                                                \
  }                                                                                            \
  template Result<void> Store::saveConfig(std::string_view, std::string_view, const Tool##Config*) const; \
  template Result<void> Store::loadConfig(std::string_view, std::string_view, Tool##Config&) const;       \
  template Result<void> SealSecrets(Tool##Config&);                                            \
  template Result<void> OpenSecrets(Tool##Config&);

DECK_CONFIG_TYPED(Claude, "claude")
DECK_CONFIG_TYPED(Codex, "codex")
DECK_CONFIG_TYPED(Gemini, "gemini")
DECK_CONFIG_TYPED(PicoClaw, "picoclaw")
DECK_CONFIG_TYPED(NullClaw, "nullclaw")
DECK_CONFIG_TYPED(ZeroClaw, "zeroclaw")
DECK_CONFIG_TYPED(OpenClaw, "openclaw")

#undef DECK_CONFIG_TYPED

Result<std::unique_ptr<Store>> NewStoreAt(std::string config_dir) {
  if (auto r = MkdirAll(config_dir, 0755); !r) return Fail(Errorf("failed to create config directory: %w", r.error()));
  return std::make_unique<Store>(std::move(config_dir));
}

Result<std::unique_ptr<Store>> NewStore() { return NewStoreAt(JoinPath(datadir::AppDataBaseDir(), "configs")); }

}  // namespace deck::config
