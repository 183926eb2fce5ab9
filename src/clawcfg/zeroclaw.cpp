#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/toml_doc.h"
#include "clawcfg/clawcfg.h"
#include "clawcfg/tomltree.h"

namespace deck::clawcfg {

namespace {

constexpr std::string_view kIndentUnit = "  ";

std::string floatText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

template <class T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

std::vector<std::string> sortedKeys(const toml::table& t) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : t) keys.emplace_back(k.str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string inlineValue(const toml::node& n) {
  if (auto* s = n.as_string()) return cfgedit::TOMLString(s->get());
  if (auto* i = n.as_integer()) return std::to_string(i->get());
  if (auto* f = n.as_floating_point()) return floatText(f->get());
  if (auto* b = n.as_boolean()) return b->get() ? "true" : "false";
  if (auto* d = n.as_date()) return streamed(d->get());
  if (auto* t = n.as_time()) return streamed(t->get());
  if (auto* dt = n.as_date_time()) return streamed(dt->get());
  if (auto* a = n.as_array()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ", ";
      out += inlineValue(*a->get(i));
    }
    return out + "]";
  }
  if (auto* t = n.as_table()) {
    std::string out = "{";
    bool first = true;
    for (const auto& k : sortedKeys(*t)) {
      out += first ? " " : ", ";
      first = false;
      out += cfgedit::BareOrQuotedKey(k) + " = " + inlineValue(*t->get(k));
    }
    return out + (first ? "}" : " }");
  }
  return "\"\"";
}

bool tableArray(const toml::node& n) {
  const toml::array* a = n.as_array();
  return a && !a->empty() && a->is_array_of_tables();
}

std::string header(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ".";
    out += cfgedit::BareOrQuotedKey(path[i]);
  }
  return out;
}

std::string repeat(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kIndentUnit;
  return out;
}

void writeTable(std::string& out, const toml::table& t, std::vector<std::string>& path) {
  const auto keys = sortedKeys(t);
  for (const auto& k : keys) {
    const toml::node& v = *t.get(k);
    if (v.is_table() || tableArray(v)) continue;
    out += repeat(path.size()) + cfgedit::BareOrQuotedKey(k) + " = " + inlineValue(v) + "\n";
  }
  for (const auto& k : keys) {
    const toml::node& v = *t.get(k);
    if (!v.is_table() && !tableArray(v)) continue;
    path.push_back(k);
    if (const toml::table* sub = v.as_table()) {
      if (!out.empty()) out += "\n";
      out += repeat(path.size() - 1) + "[" + header(path) + "]\n";
      writeTable(out, *sub, path);
    } else {
      for (const auto& elem : *v.as_array()) {
        if (!out.empty()) out += "\n";
        out += repeat(path.size() - 1) + "[[" + header(path) + "]]\n";
        writeTable(out, *elem.as_table(), path);
      }
    }
    path.pop_back();
  }
}

// childMap's rule on a TOML table.
Result<toml::table*> tomlChild(toml::table& parent, std::string_view key, std::string_view label) {
  toml::node* v = parent.get(key);
  if (v && v->is_table()) return v->as_table();
  if (!v) return parent.insert_or_assign(key, toml::table{}).first->second.as_table();
  std::string field = (label.empty() || label == "配置") ? std::string(key) : std::string(label) + "." + std::string(key);
  return Fail(Sprintf("配置中的 %s 不是对象，Deck 不会改动它；请先修正该字段后重试", field));
}

std::string textAt(const toml::table& t, std::string_view key) {
  const toml::node* v = t.get(key);
  return v && v->is_string() ? v->as_string()->get() : std::string();
}

// A top-level [provider] of an earlier version: only its own keys, and one of our keys.
bool earlierProvider(const toml::node* n) {
  const toml::table* t = n ? n->as_table() : nullptr;
  if (!t) return false;
  for (const auto& [k, v] : *t) {
    const std::string_view key = k.str();
    if (key != "type" && key != "api_key" && key != "model" && key != "base_url") return false;
  }
  return HasPrefix(textAt(*t, "api_key"), kDeckKeyPrefix);
}

}  // namespace

Result<toml::table> parseTOMLObject(std::string_view path, std::string_view bytes) {
  std::string_view text = TrimPrefix(bytes, "\xEF\xBB\xBF");
  if (TrimSpace(text).empty()) return toml::table{};
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream why;
    why << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
    return Fail(Errorf("拒绝覆盖无法解析的配置文件 %s: %w", path, Error(why.str())));
  }
}

Result<std::string> marshalTOMLObject(const toml::table& tree) {
  std::string out;
  std::vector<std::string> path;
  writeTable(out, tree, path);
  return out;
}

Result<clawPlan> planZeroClaw(const std::string& home, const planArgs& args) {
  const std::string path = JoinPath(JoinPath(home, ".zeroclaw"), "config.toml");
  auto ex = readExisting(path);
  if (!ex) return Fail(ex.error());
  auto root = parseTOMLObject(path, ex->bytes);
  if (!root) return Fail(root.error());

  auto providers = tomlChild(*root, "providers", "配置");
  if (!providers) return Fail(providers.error());
  auto models = tomlChild(**providers, "models", "providers");
  if (!models) return Fail(models.error());
  auto anthropic = tomlChild(**models, "anthropic", "providers.models");
  if (!anthropic) return Fail(anthropic.error());

  toml::node* ownNode = (*anthropic)->get("code_deck");
  if (ownNode && !ownNode->is_table()) {
    return Fail(Sprintf("配置中的 providers.models.%s.%s 不是表，Deck 不会改动它；请先修正 %s 后重试", "anthropic",
                        "code_deck", path));
  }
  toml::table* own = ownNode ? ownNode->as_table() : nullptr;
  if (args.connect) {
    auto ep = requireEndpoint(args.endpoint);
    if (!ep) return Fail(ep.error());
    if (!own) own = (*anthropic)->insert_or_assign("code_deck", toml::table{}).first->second.as_table();
    own->insert_or_assign("uri", std::string(TrimRight(*ep, "/")));
    if (std::string key(TrimSpace(args.key)); !key.empty()) own->insert_or_assign("api_key", key);
  } else if (!own || textAt(*own, "uri").empty()) {
    return Fail("ZeroClaw 还没有接入网关，无法单独设置模型。请先点「接入网关」，再选择模型");
  }

  std::string model(TrimSpace(args.model));
  if (model.empty()) model = textAt(*own, "model");
  if (model.empty()) model = kDefaultClawModel;
  own->insert_or_assign("model", model);

  auto agents = tomlChild(*root, "agents", "配置");
  if (!agents) return Fail(agents.error());
  auto agent = tomlChild(**agents, "code_deck", "agents");
  if (!agent) return Fail(agent.error());
  (*agent)->insert_or_assign("model_provider", "anthropic.code_deck");

  if (textAt(**agent, "risk_profile").empty()) {
    auto profiles = tomlChild(*root, "risk_profiles", "配置");
    if (!profiles) return Fail(profiles.error());
    std::string use;
    for (const char* name : {"supervised", "default"}) {
      const toml::node* p = (*profiles)->get(name);
      if (p && p->is_table()) {
        use = name;
        break;
      }
    }
    if (use.empty()) {
      use = "supervised";
      (*profiles)->insert_or_assign("supervised", toml::table{{"level", "supervised"},
                                                               {"workspace_only", true},
                                                               {"require_approval_for_medium_risk", true},
                                                               {"block_high_risk_commands", true}});
    }
    (*agent)->insert_or_assign("risk_profile", use);
  }

  if (earlierProvider(root->get("provider"))) root->erase("provider");

  auto text = marshalTOMLObject(*root);
  if (!text) return Fail(Errorf("failed to encode zeroclaw config: %w", text.error()));
  clawPlan plan{"zeroclaw", {}};
  plan.Writes.push_back({path, 0600, ex->bytes, ex->existed, *text});
  return plan;
}

}  // namespace deck::clawcfg

namespace deck::clawcfg {

namespace {

const toml::table* ownZeroClawTable(const toml::table& root) {
  const toml::node* n = root.at_path("providers.models.anthropic.code_deck").node();
  return n ? n->as_table() : nullptr;
}

}  // namespace

zeroClawConnection zeroClawStored(const std::string& home) {
  const std::string path = JoinPath(JoinPath(home, ".zeroclaw"), "config.toml");
  auto ex = readExisting(path);
  if (!ex || !ex->existed) return {};
  auto root = parseTOMLObject(path, ex->bytes);
  if (!root) return {};
  const toml::table* own = ownZeroClawTable(*root);
  if (!own) return {};
  return {textAt(*own, "uri"), textAt(*own, "api_key")};
}

}  // namespace deck::clawcfg
