#include "frp/landing/tpl.h"

#include <vector>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::frp::landing {

struct Template::Node {
  enum Kind { Text, Value, URLValue, If, Each } kind = Text;
  std::string text;  // literal text, or the name looked up
  std::vector<Node> body, otherwise;
};

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

using Json = nlohmann::ordered_json;
using Node = Template::Node;

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_')) return false;
  }
  return true;
}

struct Parser {
  std::string_view src;
  size_t pos = 0;
  std::string tname;

  // Parses until one of the closing tags in `until` (returned) or the end.
  Result<std::string> parse(std::vector<Node>& out, std::initializer_list<std::string_view> until) {
    while (pos < src.size()) {
      const size_t open = src.find("{{", pos);
      if (open == std::string_view::npos) {
        out.push_back(Node{Node::Text, std::string(src.substr(pos)), {}, {}});
        pos = src.size();
        break;
      }
      if (open > pos) out.push_back(Node{Node::Text, std::string(src.substr(pos, open - pos)), {}, {}});
      const size_t close = src.find("}}", open + 2);
      if (close == std::string_view::npos) return Fail(Errorf("template %s: unclosed action at byte %d", tname, open));
      const std::string tag(TrimSpace(src.substr(open + 2, close - open - 2)));
      pos = close + 2;
      for (auto u : until) {
        if (tag == u) return tag;
      }
      if (tag == "else" || tag == "/if" || tag == "/each") return Fail(Errorf("template %s: unexpected {{%s}}", tname, tag));
      if (tag.starts_with("#if ") || tag.starts_with("#each ")) {
        const bool isIf = tag.starts_with("#if ");
        Node n{isIf ? Node::If : Node::Each, std::string(TrimSpace(tag.substr(isIf ? 4 : 6))), {}, {}};
        if (!validName(n.text)) return Fail(Errorf("template %s: bad name in {{%s}}", tname, tag));
        auto end = isIf ? parse(n.body, {"else", "/if"}) : parse(n.body, {"/each"});
        if (!end) return Fail(end.error());
        if (end->empty()) return Fail(Errorf("template %s: {{%s}} is never closed", tname, tag));
        if (*end == "else") {
          auto fin = parse(n.otherwise, {"/if"});
          if (!fin) return Fail(fin.error());
          if (fin->empty()) return Fail(Errorf("template %s: {{%s}} is never closed", tname, tag));
        }
        out.push_back(std::move(n));
        continue;
      }
      Node n{Node::Value, tag, {}, {}};
      if (tag.starts_with("url ")) {
        n.kind = Node::URLValue;
        n.text = std::string(TrimSpace(tag.substr(4)));
      }
      if (!validName(n.text)) return Fail(Errorf("template %s: bad action {{%s}}", tname, tag));
      out.push_back(std::move(n));
    }
    if (until.size() > 0) return std::string();
    return std::string();
  }
};

// "." is the current item; ".a" a member of it; "a.b" from the top.
const Json* lookup(const Json& top, const Json* item, std::string_view name) {
  const Json* cur = &top;
  if (name.starts_with(".")) {
    if (!item) return nullptr;
    cur = item;
    name.remove_prefix(1);
    if (name.empty()) return cur;
  }
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string key(name.substr(0, dot));
    if (!cur->is_object() || !cur->contains(key)) return nullptr;
    cur = &(*cur)[key];
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  return cur;
}

bool truthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  if (v->is_number()) return v->get<double>() != 0;
  return true;
}

std::string textOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

bool httpURL(std::string_view u) {
  const std::string lower = ToLower(u.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://") || u.starts_with("/");
}

Result<void> run(const std::vector<Node>& nodes, const Json& top, const Json* item, std::string& out, const std::string& tname) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Node::Text: out += n.text; break;
      case Node::Value:
      case Node::URLValue: {
        const Json* v = lookup(top, item, n.text);
        if (!v) return Fail(Errorf("template %s: no value %q", tname, n.text));
        const std::string s = textOf(*v);
        out += htmlEscape(n.kind == Node::URLValue && !httpURL(s) ? std::string("#") : s);
        break;
      }
      case Node::If: {
        auto r = run(truthy(lookup(top, item, n.text)) ? n.body : n.otherwise, top, item, out, tname);
        if (!r) return r;
        break;
      }
      case Node::Each: {
        const Json* list = lookup(top, item, n.text);
        if (!list || list->is_null()) break;
        if (!list->is_array()) return Fail(Errorf("template %s: %q is not a list", tname, n.text));
        for (const auto& it : *list) {
          auto r = run(n.body, top, &it, out, tname);
          if (!r) return r;
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace

Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Parser p{text, 0, std::string(name)};
  auto root = std::make_shared<Node>();
  auto r = p.parse(root->body, {});
  if (!r) return Fail(r.error());
  Template t;
  t.name_ = std::string(name);
  t.root_ = std::move(root);
  return t;
}

Result<std::string> Template::Execute(const nlohmann::ordered_json& data) const {
  std::string out;
  if (!root_) return Fail(Errorf("template %s: not parsed", name_));
  auto r = run(root_->body, data, nullptr, out, name_);
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace deck::frp::landing
