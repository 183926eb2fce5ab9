#include "cfgedit/yaml_node.h"

#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::cfgedit::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr size_t kMaxDepth = 1000;

std::string shortTag(std::string_view tag) {
  if (HasPrefix(tag, kCoreTagPrefix)) return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
  return std::string(tag);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allIn(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

bool looksInt(std::string s) {
  std::erase(s, '_');
  std::string_view v = s;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.empty()) return false;
  if (HasPrefix(v, "0x") || HasPrefix(v, "0X")) return allIn(v.substr(2), "0123456789abcdefABCDEF");
  if (HasPrefix(v, "0o") || HasPrefix(v, "0O")) return allIn(v.substr(2), "01234567");
  if (HasPrefix(v, "0b") || HasPrefix(v, "0B")) return allIn(v.substr(2), "01");
  return allIn(v, "0123456789");
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool looksFloat(std::string s) {
  std::erase(s, '_');
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    const size_t d = i;
    while (i < n && isDigit(s[i])) ++i;
    if (i == d) return false;
  } else {
    const size_t d = i;
    while (i < n && isDigit(s[i])) ++i;
    if (i == d) return false;
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && isDigit(s[i])) ++i;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t d = i;
    while (i < n && isDigit(s[i])) ++i;
    if (i == d) return false;
  }
  return i == n;
}

// Consumes 1..max digits at s[i]; returns the number or -1.
int digits(std::string_view s, size_t& i, size_t min, size_t max) {
  const size_t from = i;
  int v = 0;
  while (i < s.size() && i - from < max && isDigit(s[i])) v = v * 10 + (s[i++] - '0');
  return i - from < min ? -1 : v;
}

// 2006-1-2, optionally followed by [Tt ]15:4:5(.9+)?(Z|±07:00)?
bool looksTimestamp(std::string_view s) {
  size_t i = 0;
  if (digits(s, i, 4, 4) < 0 || i >= s.size() || s[i++] != '-') return false;
  const int month = digits(s, i, 1, 2);
  if (month < 1 || month > 12 || i >= s.size() || s[i++] != '-') return false;
  const int day = digits(s, i, 1, 2);
  if (day < 1 || day > 31) return false;
  if (i == s.size()) return true;
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return false;
  ++i;
  if (digits(s, i, 1, 2) < 0 || i >= s.size() || s[i++] != ':') return false;
  if (digits(s, i, 1, 2) < 0 || i >= s.size() || s[i++] != ':') return false;
  if (digits(s, i, 1, 2) < 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits(s, i, 1, 9) < 0) return false;
  }
  if (i == s.size()) return true;
  if (s[i] == 'Z' && i + 1 == s.size()) return true;
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  if (digits(s, i, 2, 2) < 0 || i >= s.size() || s[i++] != ':') return false;
  return digits(s, i, 2, 2) >= 0 && i == s.size();
}

// Words older YAML readers take as booleans; strings holding them are quoted.
bool isOldBool(std::string_view s) {
  static const char* const words[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                                      "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

// 1:20 style sexagesimal numbers of YAML 1.1.
bool isBase60(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !isDigit(s[i]) || s[i] == '0') return false;
  bool colon = false;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  while (i < s.size() && s[i] == ':') {
    colon = true;
    ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '5') return false;
    ++i;
    if (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return colon && i == s.size();
}

bool printable(char32_t r) {
  if (r == '\t' || r == '\n') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == kRuneError) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

bool allPrintable(std::string_view s, bool allow_newline, bool allow_tab) {
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size <= 1) return false;
    if (r.rune == '\n' && !allow_newline) return false;
    if (r.rune == '\t' && !allow_tab) return false;
    if (!printable(r.rune)) return false;
    i += r.size;
  }
  return true;
}

// Whether the text can be written as a plain scalar and read back as the same
// text (the tag it then resolves to is checked separately).
bool plainOK(std::string_view s, bool flow) {
  if (s.empty()) return false;
  if (!allPrintable(s, false, false)) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s[0]) != std::string_view::npos) {
    const bool follower_ok = (s[0] == '-' || s[0] == '?' || s[0] == ':') && s.size() > 1 && s[1] != ' ';
    if (!follower_ok || flow) return false;
  }
  if (HasPrefix(s, "---") || HasPrefix(s, "...")) return false;
  if (Contains(s, ": ") || Contains(s, " #") || s.back() == ':') return false;
  if (flow && s.find_first_of(",[]{}:") != std::string_view::npos) return false;
  return true;
}

bool blockOK(std::string_view s, bool folded) {
  if (s.empty() || s.front() == '\n') return false;
  if (!allPrintable(s, true, true)) return false;
  const std::string_view body = TrimRight(s, "\n");
  if (body.empty()) return false;
  for (const auto& l : Split(body, "\n")) {
    if (folded && !l.empty() && (l[0] == ' ' || l[0] == '\t')) return false;
  }
  return body.front() != ' ' && body.front() != '\t';
}

void appendDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s, i);
    i += r.size == 0 ? 1 : r.size;
    char buf[16];
    switch (r.rune) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (printable(r.rune)) {
      AppendRune(out, r.rune);
    } else if (r.rune <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(r.rune));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r.rune));
      out += buf;
    }
  }
  out += '"';
}

std::string tagText(const Node& n) {
  if (HasPrefix(n.tag, "!")) return n.tag;
  return "!<" + n.tag + ">";
}

// ---------------------------------------------------------------- writer

class Writer {
 public:
  std::string out;
  int step = 2;  // spaces per nesting level

  void comments(const std::string& text, int indent) {
    if (text.empty()) return;
    for (const auto& l : Split(text, "\n")) {
      out.append(indent, ' ');
      out += l;
      out += '\n';
    }
  }

  // "&anchor !tag " for a node written inline; empty when it has neither.
  static std::string props(const Node& n) {
    std::string p;
    if (!n.anchor.empty()) p += "&" + n.anchor + " ";
    if (n.tagged) p += tagText(n) + " ";
    return p;
  }

  static bool isBlockCollection(const Node& n) {
    return (n.kind == Kind::Mapping || n.kind == Kind::Sequence) && !n.flow && !n.children.empty();
  }
  static bool isBlockScalar(const Node& n, bool key) {
    if (n.kind != Kind::Scalar || key) return false;
    if (n.style == Style::Literal) return blockOK(n.value, false);
    if (n.style == Style::Folded) return blockOK(n.value, true);
    return false;
  }

  // A scalar in its style where the text allows it, else double-quoted.
  static std::string scalar(const Node& n, bool flow, bool key) {
    std::string s;
    const bool implicit_ok = n.tagged || ResolvePlain(n.value) == n.tag;
    switch (n.style) {
      case Style::Plain:
      case Style::Literal:
      case Style::Folded:
        if (n.value.empty() && n.tag == "!!null" && !flow && !key) return "";
        if (plainOK(n.value, flow) && implicit_ok) return n.value;
        break;
      case Style::SingleQuoted:
        if (allPrintable(n.value, false, true)) {
          s = "'" + ReplaceAll(n.value, "'", "''") + "'";
          return s;
        }
        break;
      case Style::DoubleQuoted:
        break;
    }
    appendDoubleQuoted(s, n.value);
    return s;
  }

  // A node on one line: scalars, aliases and flow collections.
  static std::string inlineNode(const Node& n, bool flow, bool key) {
    std::string s = props(n);
    switch (n.kind) {
      case Kind::Alias: return s + "*" + n.value;
      case Kind::Scalar: {
        const std::string text = scalar(n, flow, key);
        if (text.empty() && !s.empty()) s.pop_back();
        return s + text;
      }
      case Kind::Mapping: {
        s += "{";
        for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
          if (i > 0) s += ", ";
          s += keyText(*n.children[i], true) + ": " + inlineNode(*n.children[i + 1], true, false);
        }
        return s + "}";
      }
      case Kind::Sequence: {
        s += "[";
        for (size_t i = 0; i < n.children.size(); ++i) {
          if (i > 0) s += ", ";
          s += inlineNode(*n.children[i], true, false);
        }
        return s + "]";
      }
    }
    return s;
  }

  // A key before its colon; an alias gets a space so the colon is not read
  // as part of its name.
  static std::string keyText(const Node& k, bool flow) {
    std::string s = inlineNode(k, flow, true);
    if (k.kind == Kind::Alias) s += " ";
    return s;
  }

  void blockScalar(const Node& n, int indent, const std::string& comment) {
    const bool folded = n.style == Style::Folded;
    const std::string_view body = TrimRight(n.value, "\n");
    const size_t trailing = n.value.size() - body.size();
    out += folded ? ">" : "|";
    if (trailing == 0) out += "-";
    if (trailing > 1) out += "+";
    if (!comment.empty()) out += " " + comment;
    if (!n.line.empty()) out += " " + n.line;
    out += '\n';
    const auto segs = Split(body, "\n");
    for (size_t i = 0; i < segs.size(); ++i) {
      // A folded scalar reads a single line break as a space, so every
      // break of the text is written as an empty line.
      if (folded && i > 0) out += '\n';
      if (!segs[i].empty()) {
        out.append(indent, ' ');
        out += segs[i];
        out += '\n';
      } else if (!folded) {
        out += '\n';
      }
    }
    for (size_t i = 1; i < trailing; ++i) out += '\n';
  }

  // The value after "key:" or "- ", up to and including its line break.
  void value(const Node& v, int indent, const std::string& pending_comment) {
    if (isBlockCollection(v)) {
      std::string p = props(v);
      if (!p.empty()) {
        p.pop_back();
        out += " " + p;
      }
      if (!pending_comment.empty()) out += " " + pending_comment;
      if (!v.line.empty()) out += " " + v.line;
      out += '\n';
      if (v.kind == Kind::Mapping) {
        mapping(v, indent + step);
      } else {
        sequence(v, indent + step);
      }
      return;
    }
    if (isBlockScalar(v, false)) {
      out += " " + props(v);
      blockScalar(v, indent + step, pending_comment);
      return;
    }
    const std::string text = inlineNode(v, false, false);
    if (!text.empty()) out += " " + text;
    if (!pending_comment.empty()) out += " " + pending_comment;
    if (!v.line.empty()) out += " " + v.line;
    out += '\n';
  }

  void mapping(const Node& m, int indent, bool first_inline = false) {
    for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
      const Node& k = *m.children[i];
      const Node& v = *m.children[i + 1];
      const bool inline_here = first_inline && i == 0;
      if (!inline_here) {
        comments(k.head, indent);
        out.append(indent, ' ');
      }
      if (isBlockCollection(k)) {
        // A complex key: written in flow form as an explicit key.
        out += "? " + inlineNode(k, true, false) + "\n";
        out.append(indent, ' ');
        out += ":";
      } else {
        out += keyText(k, false) + ":";
      }
      value(v, indent, k.line);
      comments(v.foot, indent);
      comments(k.foot, indent);
    }
  }

  void sequence(const Node& s, int indent) {
    for (const auto& item : s.children) {
      comments(item->head, indent);
      const bool compact =
          item->kind == Kind::Mapping && isBlockCollection(*item) && props(*item).empty() && item->line.empty();
      // The first key shares the dash's line, so its comments go above.
      if (compact) comments(item->children[0]->head, indent);
      out.append(indent, ' ');
      out += "-";
      if (compact) {
        out += " ";
        mapping(*item, indent + 2, true);
      } else {
        value(*item, indent, "");
      }
      comments(item->foot, indent);
    }
  }
};

// ---------------------------------------------------------------- reader

struct ReadNode {
  NodePtr node;
  size_t start = 0, end = 0;  // bytes
  bool entry = false;         // a block mapping key, a block sequence item or the top node
  bool in_flow = false;       // inside a flow collection
};

class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options)
      : text_(text), with_comments_(options.with_comments), first_only_(options.first_document_only),
        keep_duplicates_(options.keep_duplicate_keys) {
    // libyaml counts characters; positions here are bytes.
    char_to_byte_.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) char_to_byte_.push_back(i);
    }
    char_to_byte_.push_back(text.size());
    line_starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  Result<Documents> Run() {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return Fail("yaml: cannot start the parser");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    auto r = loop(parser);
    yaml_parser_delete(&parser);
    return r;
  }

 private:
  size_t byteAt(const yaml_mark_t& m) const {
    return m.index < char_to_byte_.size() ? char_to_byte_[m.index] : text_.size();
  }
  int lineOf(size_t offset) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    return static_cast<int>(it - line_starts_.begin()) - 1;
  }

  static Error parserError(const yaml_parser_t& p) {
    const char* problem = p.problem ? p.problem : "unknown error";
    std::string msg;
    if (p.context && p.error == YAML_PARSER_ERROR) {
      msg = Sprintf("yaml: line %d: %s %s", static_cast<int>(p.problem_mark.line) + 1, problem, p.context);
    } else {
      msg = Sprintf("yaml: line %d: %s", static_cast<int>(p.problem_mark.line) + 1, problem);
    }
    return Error(msg);
  }

  struct Frame {
    NodePtr node;
    size_t index;  // into nodes_
    bool flow;
  };

  // Adds a finished or opened node to its parent.
  Result<void> attach(NodePtr n, size_t index) {
    if (stack_.empty()) {
      doc_top_ = n;
      nodes_[index].entry = true;
      return {};
    }
    Frame& parent = stack_.back();
    nodes_[index].in_flow = parent.flow || in_flow_depth_ > 0;
    if (!parent.flow) {
      if (parent.node->kind == Kind::Sequence) nodes_[index].entry = true;
      if (parent.node->kind == Kind::Mapping && parent.node->children.size() % 2 == 0) nodes_[index].entry = true;
    }
    if (!keep_duplicates_ && parent.node->kind == Kind::Mapping && parent.node->children.size() % 2 == 0) {
      // A key: refuse one already present in this mapping.
      for (size_t i = 0; i + 1 < parent.node->children.size(); i += 2) {
        const Node& k = *parent.node->children[i];
        if (k.kind == n->kind && n->kind == Kind::Scalar && k.value == n->value && n->tag != "!!merge") {
          return Fail(Sprintf("yaml: unmarshal errors:\n  line %d: mapping key %q already defined at line %d",
                              n->Line, n->value, k.Line));
        }
      }
    }
    parent.node->children.push_back(n);
    return {};
  }

  Result<Documents> loop(yaml_parser_t& parser) {
    Documents docs;
    int doc_count = 0;
    bool done = false;
    size_t first_doc_end = text_.size();
    while (!done) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser, &ev)) return Fail(parserError(parser));
      struct Guard {
        yaml_event_t* e;
        ~Guard() { yaml_event_delete(e); }
      } guard{&ev};
      const size_t start = byteAt(ev.start_mark);
      const size_t end = byteAt(ev.end_mark);
      switch (ev.type) {
        case YAML_STREAM_END_EVENT: done = true; break;
        case YAML_DOCUMENT_START_EVENT:
          ++doc_count;
          if (doc_count == 2) docs.further_line = static_cast<int>(ev.start_mark.line);
          doc_top_.reset();
          anchors_.clear();
          break;
        case YAML_DOCUMENT_END_EVENT:
          if (doc_count == 1) {
            docs.top = doc_top_;
            first_doc_end = end;
            first_nodes_ = std::move(nodes_);
            if (first_only_) done = true;
          } else if (doc_top_) {
            const Node& t = *doc_top_;
            const bool null_scalar = t.kind == Kind::Scalar && t.tag == "!!null";
            if (!null_scalar) return Fail("文件含有多个 YAML 文档,只支持单个文档");
          }
          nodes_.clear();
          break;
        case YAML_ALIAS_EVENT: {
          auto n = std::make_shared<Node>();
          n->kind = Kind::Alias;
          n->value = reinterpret_cast<const char*>(ev.data.alias.anchor);
          setPos(*n, ev.start_mark);
          if (!anchors_.contains(n->value)) return Fail(Sprintf("yaml: unknown anchor '%s' referenced", n->value));
          const size_t idx = add(n, start, end);
          if (auto r = attach(n, idx); !r) return Fail(r.error());
          break;
        }
        case YAML_SCALAR_EVENT: {
          auto n = std::make_shared<Node>();
          n->kind = Kind::Scalar;
          n->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
          switch (ev.data.scalar.style) {
            case YAML_SINGLE_QUOTED_SCALAR_STYLE: n->style = Style::SingleQuoted; break;
            case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n->style = Style::DoubleQuoted; break;
            case YAML_LITERAL_SCALAR_STYLE: n->style = Style::Literal; break;
            case YAML_FOLDED_SCALAR_STYLE: n->style = Style::Folded; break;
            default: n->style = Style::Plain; break;
          }
          const char* tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
          if (tag && std::string_view(tag) != "!") {
            n->tag = shortTag(tag);
            n->tagged = true;
          } else if (n->style == Style::Plain && !tag) {
            n->tag = ResolvePlain(n->value);
          } else {
            n->tag = "!!str";
          }
          props(*n, ev.data.scalar.anchor);
          setPos(*n, ev.start_mark);
          const size_t idx = add(n, start, end);
          if (auto r = attach(n, idx); !r) return Fail(r.error());
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          auto n = std::make_shared<Node>();
          const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
          n->kind = seq ? Kind::Sequence : Kind::Mapping;
          n->flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
          const char* tag = reinterpret_cast<const char*>(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
          if (tag && std::string_view(tag) != "!") {
            n->tag = shortTag(tag);
            n->tagged = true;
          } else {
            n->tag = seq ? "!!seq" : "!!map";
          }
          props(*n, seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
          setPos(*n, ev.start_mark);
          const size_t idx = add(n, start, end);
          if (auto r = attach(n, idx); !r) return Fail(r.error());
          // The tree is walked recursively; refuse absurd nesting rather
          // than run out of stack.
          if (stack_.size() >= kMaxDepth) return Fail(Sprintf("yaml: exceeded max depth of %d", kMaxDepth));
          stack_.push_back({n, idx, n->flow});
          if (n->flow) ++in_flow_depth_;
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame f = stack_.back();
          stack_.pop_back();
          nodes_[f.index].end = end;
          if (f.flow) {
            f.node->EndLine = end > 0 ? lineOf(end - 1) + 1 : 0;
          } else if (!f.node->children.empty()) {
            f.node->EndLine = f.node->children.back()->EndLine;
          }
          if (f.flow) --in_flow_depth_;
          if (!f.node->anchor.empty()) anchors_.insert(f.node->anchor);
          break;
        }
        default: break;
      }
    }
    if (docs.top && with_comments_) attachComments(first_doc_end);
    return docs;
  }

  void props(Node& n, const yaml_char_t* anchor) {
    if (anchor) {
      n.anchor = reinterpret_cast<const char*>(anchor);
      // Scalars and aliases are complete at once; collections register at
      // their end so that a self-reference stays unknown, as in the reader
      // the files were written against.
      if (n.kind == Kind::Scalar) anchors_.insert(n.anchor);
    }
  }
  static void setPos(Node& n, const yaml_mark_t& m) {
    n.Line = static_cast<int>(m.line) + 1;
    n.Column = static_cast<int>(m.column) + 1;
  }
  size_t add(const NodePtr& n, size_t start, size_t end) {
    const bool block = n->kind == Kind::Scalar && (n->style == Style::Literal || n->style == Style::Folded);
    if ((n->kind == Kind::Scalar || n->kind == Kind::Alias) && !block && end > start) n->EndLine = lineOf(end - 1) + 1;
    nodes_.push_back(ReadNode{n, start, end});
    return nodes_.size() - 1;
  }

  static void appendComment(std::string& slot, std::string_view c) {
    if (!slot.empty()) slot += '\n';
    slot += c;
  }

  void attachComments(size_t doc_end) {
    auto& nodes = first_nodes_;
    // Byte ranges where a '#' is text, not a comment: scalars (a block
    // scalar from the line after its header).
    std::vector<std::pair<size_t, size_t>> covered;
    for (const auto& rn : nodes) {
      if (rn.node->kind != Kind::Scalar) continue;
      size_t s = rn.start;
      if (rn.node->style == Style::Literal || rn.node->style == Style::Folded) {
        const size_t nl = text_.find('\n', s);
        s = nl == std::string_view::npos ? text_.size() : nl + 1;
      }
      if (s < rn.end) covered.emplace_back(s, rn.end);
    }
    std::sort(covered.begin(), covered.end());
    size_t ci = 0;
    size_t i = 0;
    const size_t limit = std::min(doc_end, text_.size());
    while (i < limit) {
      while (ci < covered.size() && covered[ci].second <= i) ++ci;
      if (ci < covered.size() && covered[ci].first <= i) {
        i = covered[ci].second;
        continue;
      }
      const char c = text_[i];
      if (c == '#' && (i == 0 || text_[i - 1] == ' ' || text_[i - 1] == '\t' || text_[i - 1] == '\n' ||
                       text_[i - 1] == '\r')) {
        size_t eol = text_.find('\n', i);
        if (eol == std::string_view::npos) eol = text_.size();
        std::string_view comment = TrimRight(text_.substr(i, eol - i), " \t\r");
        placeComment(i, comment);
        i = eol;
        continue;
      }
      ++i;
    }
  }

  void placeComment(size_t at, std::string_view comment) {
    auto& nodes = first_nodes_;
    const int line = lineOf(at);
    const size_t line_start = line_starts_[line];
    const bool full_line = TrimSpace(text_.substr(line_start, at - line_start)).empty();
    if (!full_line) {
      // The last node on this line before the comment owns it.
      const ReadNode* owner = nullptr;
      size_t owner_tail = 0;
      for (const auto& rn : nodes) {
        if (rn.in_flow) continue;
        const Node& n = *rn.node;
        if (n.kind == Kind::Scalar && n.value.empty() && n.style == Style::Plain && rn.start == rn.end) continue;
        if ((n.kind == Kind::Mapping || n.kind == Kind::Sequence) && !n.flow) continue;
        const bool block = n.kind == Kind::Scalar && (n.style == Style::Literal || n.style == Style::Folded);
        const size_t tail = block ? rn.start : rn.end;
        if (tail > at || lineOf(block ? rn.start : (rn.end > 0 ? rn.end - 1 : 0)) != line) continue;
        if (!owner || tail >= owner_tail) {
          owner = &rn;
          owner_tail = tail;
        }
      }
      if (owner) {
        appendComment(owner->node->line, comment);
        return;
      }
    }
    // Above the next entry at its depth or deeper; a comment indented like
    // an earlier entry, with only shallower entries after it, closes that
    // entry's block; what is left is below everything.
    const int column = static_cast<int>(at - line_start) + 1;
    const ReadNode* next = nullptr;
    for (const auto& rn : nodes) {
      if (rn.entry && rn.start > at) {
        next = &rn;
        break;
      }
    }
    if (next && next->node->Column >= column) {
      appendComment(next->node->head, comment);
      return;
    }
    if (column > nodes.front().node->Column) {
      for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        if (it->entry && it->start < at && it->node->Column == column && &*it != &nodes.front()) {
          appendComment(it->node->foot, comment);
          return;
        }
      }
    }
    if (next) {
      appendComment(next->node->head, comment);
      return;
    }
    appendComment(nodes.front().node->foot, comment);
  }

  std::string_view text_;
  bool with_comments_;
  bool first_only_;
  bool keep_duplicates_;
  std::vector<size_t> char_to_byte_;
  std::vector<size_t> line_starts_;
  std::vector<ReadNode> nodes_;
  std::vector<ReadNode> first_nodes_;
  std::vector<Frame> stack_;
  int in_flow_depth_ = 0;
  NodePtr doc_top_;
  std::set<std::string> anchors_;
};

}  // namespace

std::string ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return "!!bool";
  if (s == "<<") return "!!merge";
  static const char* const specials[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf",
                                         "-.INF", ".nan", ".NaN", ".NAN"};
  for (const char* w : specials) {
    if (s == w) return "!!float";
  }
  const char c = s[0];
  if (isDigit(c) || c == '-' || c == '+' || c == '.') {
    if (looksInt(std::string(s))) return "!!int";
    if (looksFloat(std::string(s))) return "!!float";
    if (isDigit(c) && looksTimestamp(s)) return "!!timestamp";
  }
  return "!!str";
}

bool Same(const Node& a, const Node& b) {
  if (a.kind != b.kind || a.tag != b.tag || a.value != b.value || a.anchor != b.anchor) return false;
  if (a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!Same(*a.children[i], *b.children[i])) return false;
  }
  return true;
}

NodePtr NewMapping() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Mapping;
  n->tag = "!!map";
  return n;
}

NodePtr NewString(std::string value) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Scalar;
  n->tag = "!!str";
  const bool plain = ResolvePlain(value) == "!!str" && !isOldBool(value) && !isBase60(value) && plainOK(value, false);
  if (plain) {
    n->style = Style::Plain;
  } else if (Contains(value, "\n") && blockOK(value, false)) {
    n->style = Style::Literal;
  } else {
    n->style = Style::DoubleQuoted;
  }
  n->value = std::move(value);
  return n;
}

NodePtr FromJSON(const json::Value& v) {
  auto n = std::make_shared<Node>();
  switch (v.kind()) {
    case json::Kind::kNull:
      n->tag = "!!null";
      n->value = "null";
      return n;
    case json::Kind::kBool:
      n->tag = "!!bool";
      n->value = v.boolean() ? "true" : "false";
      return n;
    case json::Kind::kNumber:
      n->value = v.text();
      n->tag = looksInt(v.text()) ? "!!int" : "!!float";
      return n;
    case json::Kind::kString: return NewString(v.text());
    case json::Kind::kArray:
      n->kind = Kind::Sequence;
      n->tag = "!!seq";
      for (const auto& e : v.items()) n->children.push_back(FromJSON(e));
      return n;
    case json::Kind::kObject:
      n = NewMapping();
      for (const auto& m : v.members()) {
        n->children.push_back(NewString(m.key));
        n->children.push_back(FromJSON(m.value));
      }
      return n;
  }
  return n;
}

Result<Documents> ReadDocuments(std::string_view text, bool with_comments) {
  ReadOptions options;
  options.with_comments = with_comments;
  return ReadDocuments(text, options);
}

Result<Documents> ReadDocuments(std::string_view text, const ReadOptions& options) {
  Reader r(text, options);
  return r.Run();
}

Result<std::string> Write(const Node& top, int indent) {
  Writer w;
  w.step = indent;
  w.comments(top.head, 0);
  if (Writer::isBlockCollection(top)) {
    if (top.kind == Kind::Mapping) {
      w.mapping(top, 0);
    } else {
      w.sequence(top, 0);
    }
  } else if (top.kind == Kind::Mapping && top.children.empty()) {
    w.out += Writer::props(top) + "{}\n";
  } else {
    w.out += Writer::inlineNode(top, false, false) + "\n";
  }
  w.comments(top.foot, 0);
  return w.out;
}

}  // namespace deck::cfgedit::yaml
