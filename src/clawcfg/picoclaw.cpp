#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/yaml_node.h"
#include "clawcfg/clawcfg.h"

namespace deck::clawcfg {

namespace {

namespace yaml = cfgedit::yaml;

constexpr std::string_view kOwnName = "code-deck";

std::string textAt(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.FindLast(key);
  return v && v->is_string() ? v->text() : std::string();
}

bool textIs(const json::Value& obj, std::string_view key, std::string_view want) {
  const json::Value* v = obj.FindLast(key);
  return v && v->is_string() && v->text() == want;
}

// ---- the key file: a YAML mapping rewritten whole

yaml::NodePtr deepCopy(const yaml::Node& n) {
  auto out = std::make_shared<yaml::Node>(n);
  for (auto& c : out->children) c = deepCopy(*c);
  return out;
}

// Into the plain shape the file is written in: aliases replaced by what they
// name, no anchors, comments or flow collections, keys sorted, core tags left
// implicit (the writer quotes a scalar whose text would read as another type).
Result<void> normalise(yaml::NodePtr& n, std::map<std::string, yaml::NodePtr>& anchors) {
  if (n->kind == yaml::Kind::Alias) {
    auto it = anchors.find(n->value);
    if (it == anchors.end()) return Fail(Sprintf("yaml: unknown anchor '%s' referenced", n->value));
    n = deepCopy(*it->second);
    return {};
  }
  if (!n->anchor.empty()) anchors[n->anchor] = n;
  n->anchor.clear();
  n->head.clear();
  n->line.clear();
  n->foot.clear();
  n->flow = false;
  static const std::set<std::string, std::less<>> core = {"!!str", "!!int", "!!float", "!!bool",
                                                          "!!null", "!!map", "!!seq", "!!timestamp"};
  if (core.contains(n->tag)) n->tagged = false;
  if (n->kind == yaml::Kind::Scalar && n->tag == "!!str") n->style = yaml::NewString(n->value)->style;
  for (auto& c : n->children) {
    if (auto r = normalise(c, anchors); !r) return r;
  }
  if (n->kind == yaml::Kind::Mapping) {
    std::vector<std::pair<yaml::NodePtr, yaml::NodePtr>> pairs;
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) pairs.emplace_back(n->children[i], n->children[i + 1]);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first->value < b.first->value; });
    n->children.clear();
    for (auto& [k, v] : pairs) {
      n->children.push_back(k);
      n->children.push_back(v);
    }
  }
  return {};
}

Result<yaml::NodePtr> parseKeyFile(std::string_view path, std::string_view bytes) {
  std::string_view text = TrimPrefix(bytes, "\xEF\xBB\xBF");
  if (TrimSpace(text).empty()) return yaml::NewMapping();
  auto docs = yaml::ReadDocuments(text, false);
  if (!docs) return Fail(Errorf("拒绝覆盖无法解析的配置文件 %s: %w", path, docs.error()));
  yaml::NodePtr top = docs->top;
  if (!top || (top->kind == yaml::Kind::Scalar && top->tag == "!!null")) return yaml::NewMapping();
  if (top->kind != yaml::Kind::Mapping) {
    return Fail(Errorf("拒绝覆盖无法解析的配置文件 %s: yaml: cannot unmarshal %s into a mapping", path,
                       top->tag.empty() ? std::string("node") : top->tag));
  }
  std::map<std::string, yaml::NodePtr> anchors;
  if (auto r = normalise(top, anchors); !r) return Fail(Errorf("拒绝覆盖无法解析的配置文件 %s: %w", path, r.error()));
  return top;
}

// childMap's rule on a YAML mapping: the mapping under key, made when missing
// or null, refused when it holds anything else.
Result<yaml::Node*> yamlChild(yaml::Node& parent, std::string_view key, std::string_view label) {
  for (size_t i = 0; i + 1 < parent.children.size(); i += 2) {
    if (parent.children[i]->value != key) continue;
    yaml::NodePtr& v = parent.children[i + 1];
    if (v->kind == yaml::Kind::Mapping) return v.get();
    if (v->kind == yaml::Kind::Scalar && v->tag == "!!null") {
      v = yaml::NewMapping();
      return v.get();
    }
    std::string field = (label.empty() || label == "配置" || label == "密钥文件")
                            ? std::string(key)
                            : std::string(label) + "." + std::string(key);
    return Fail(Sprintf("配置中的 %s 不是对象，Deck 不会改动它；请先修正该字段后重试", field));
  }
  // Kept sorted: the new key goes where the writer expects it.
  size_t at = 0;
  while (at + 1 < parent.children.size() && parent.children[at]->value < key) at += 2;
  auto child = yaml::NewMapping();
  parent.children.insert(parent.children.begin() + static_cast<std::ptrdiff_t>(at),
                         {yaml::NewString(std::string(key)), child});
  return child.get();
}

void setSorted(yaml::Node& map, std::string_view key, yaml::NodePtr value) {
  for (size_t i = 0; i + 1 < map.children.size(); i += 2) {
    if (map.children[i]->value == key) {
      map.children[i + 1] = std::move(value);
      return;
    }
  }
  size_t at = 0;
  while (at + 1 < map.children.size() && map.children[at]->value < key) at += 2;
  map.children.insert(map.children.begin() + static_cast<std::ptrdiff_t>(at),
                      {yaml::NewString(std::string(key)), std::move(value)});
}

Result<clawFileWrite> keyFileWrite(const std::string& path, const std::string& key) {
  auto ex = readExisting(path);
  if (!ex) return Fail(ex.error());
  auto tree = parseKeyFile(path, ex->bytes);
  if (!tree) return Fail(tree.error());
  auto list = yamlChild(**tree, "model_list", "密钥文件");
  if (!list) return Fail(list.error());
  auto own = yamlChild(**list, kOwnName, "model_list");
  if (!own) return Fail(own.error());
  auto keys = std::make_shared<yaml::Node>();
  keys->kind = yaml::Kind::Sequence;
  keys->tag = "!!seq";
  keys->children.push_back(yaml::NewString(key));
  setSorted(**own, "api_keys", keys);
  auto text = yaml::Write(**tree, 4);
  if (!text) return Fail(Errorf("failed to marshal picoclaw security file: %w", text.error()));
  return clawFileWrite{path, 0600, ex->bytes, ex->existed, *text};
}

}  // namespace

std::pair<std::string, std::string> picoClawPaths(const std::string& home) {
  const std::string dir = JoinPath(home, ".picoclaw");
  return {JoinPath(dir, "config.json"), JoinPath(dir, ".security.yml")};
}

Result<clawPlan> planPicoClaw(const std::string& home, const planArgs& args) {
  const auto [mainPath, keyPath] = picoClawPaths(home);
  auto ex = readExisting(mainPath);
  if (!ex) return Fail(ex.error());
  auto root = parseJSONObject(mainPath, ex->bytes);
  if (!root) return Fail(root.error());

  std::string endpoint;
  if (args.connect) {
    auto ep = requireEndpoint(args.endpoint);
    if (!ep) return Fail(ep.error());
    endpoint = *ep;
  }

  const json::Value* list = root->FindLast("model_list");
  if (list && !list->is_null() && !list->is_array()) {
    return Fail(Sprintf("配置中的 model_list 不是数组，Deck 不会改动它；请先修正 %s 后重试", mainPath));
  }

  // Entries of an older layout (named "code-deck") are dropped; what they
  // held serves as a fallback.
  json::Value kept = json::Value::Array();
  std::string earlierModel, earlierKey, earlierEndpoint;
  std::optional<size_t> own;
  if (list && list->is_array()) {
    for (const auto& item : list->items()) {
      if (item.is_object() && textIs(item, "name", kOwnName)) {
        earlierModel = textAt(item, "model_name");
        earlierKey = textAt(item, "api_key");
        earlierEndpoint = textAt(item, "api_base");
        continue;
      }
      if (!own && item.is_object() && textIs(item, "model_name", kOwnName)) own = kept.items().size();
      kept.Push(item);
    }
  }

  if (!args.connect) {
    if (own) {
      endpoint = textAt(kept.items()[*own], "api_base");
      if (endpoint.empty()) endpoint = earlierEndpoint;
    } else if (!earlierEndpoint.empty()) {
      endpoint = earlierEndpoint;
    } else {
      return Fail("PicoClaw 还没有接入网关，无法单独设置模型。请先点「接入网关」，再选择模型");
    }
  }

  const bool providerForm = own && kept.items()[*own].FindLast("provider") != nullptr;

  std::string model(TrimSpace(args.model));
  if (model.empty() && own) {
    model = textAt(kept.items()[*own], "model");
    if (!providerForm) model = std::string(TrimPrefix(model, "openai/"));
  }
  if (model.empty()) model = earlierModel;
  if (model.empty()) model = kDefaultClawModel;

  if (!own) {
    own = kept.items().size();
    kept.Push(json::Value::Object());
  }
  json::Value& entry = kept.items()[*own];
  entry.Set("model_name", json::Value::String(std::string(kOwnName)));
  if (providerForm) {
    entry.Set("provider", json::Value::String("openai"));
    entry.Set("model", json::Value::String(model));
  } else {
    entry.Set("model", json::Value::String("openai/" + model));
  }
  entry.Set("api_base", json::Value::String(endpoint));
  entry.Remove("name");

  std::string key(TrimSpace(args.key));
  if (key.empty()) key = earlierKey;
  if (key.empty()) key = textAt(entry, "api_key");
  if (key.empty()) {
    if (const json::Value* keys = entry.FindLast("api_keys");
        keys && keys->is_array() && !keys->items().empty() && keys->items()[0].is_string()) {
      key = keys->items()[0].text();
    }
  }
  if (!key.empty()) {
    entry.Remove("api_key");
    entry.Remove("api_keys");
  }

  root->Set("model_list", std::move(kept));
  auto agents = childMap(*root, "agents", "配置");
  if (!agents) return Fail(agents.error());
  auto defaults = childMap(**agents, "defaults", "agents");
  if (!defaults) return Fail(defaults.error());
  (*defaults)->Set("model_name", json::Value::String(std::string(kOwnName)));

  clawPlan plan{"picoclaw", {}};
  if (!key.empty()) {
    auto w = keyFileWrite(keyPath, key);
    if (!w) return Fail(w.error());
    plan.Writes.push_back(std::move(*w));
  }
  plan.Writes.push_back({mainPath, 0600, ex->bytes, ex->existed, patchJSONObject(ex->bytes, *root)});
  return plan;
}

}  // namespace deck::clawcfg

namespace deck::clawcfg {

namespace {

const cfgedit::yaml::Node* yamlGet(const cfgedit::yaml::Node* map, std::string_view key) {
  if (!map || map->kind != cfgedit::yaml::Kind::Mapping) return nullptr;
  for (size_t i = 0; i + 1 < map->children.size(); i += 2) {
    if (map->children[i]->value == key) return map->children[i + 1].get();
  }
  return nullptr;
}

}  // namespace

std::string picoClawStoredKey(const std::string& home) {
  const std::string path = picoClawPaths(home).second;
  auto ex = readExisting(path);
  if (!ex || !ex->existed) return "";
  auto tree = parseKeyFile(path, ex->bytes);
  if (!tree) return "";
  const auto* keys = yamlGet(yamlGet(yamlGet(tree->get(), "model_list"), kOwnName), "api_keys");
  if (!keys || keys->kind != cfgedit::yaml::Kind::Sequence || keys->children.empty()) return "";
  const auto& first = *keys->children[0];
  return first.kind == cfgedit::yaml::Kind::Scalar ? first.value : "";
}

std::string picoClawConnectedEndpoint(const std::string& home) {
  auto ex = readExisting(picoClawPaths(home).first);
  if (!ex) return "";
  auto root = parseJSONObject("", ex->bytes);
  if (!root) return "";
  const json::Value* list = root->FindLast("model_list");
  if (!list || !list->is_array()) return "";
  for (const auto& item : list->items()) {
    if (item.is_object() && (textIs(item, "model_name", kOwnName) || textIs(item, "name", kOwnName))) {
      return textAt(item, "api_base");
    }
  }
  return "";
}

}  // namespace deck::clawcfg
