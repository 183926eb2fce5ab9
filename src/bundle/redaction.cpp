#include "bundle/redaction.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace deck::bundle {

namespace {

struct Patterns {
  re2::RE2 ref{R"(^[A-Za-z0-9_\-]{1,32}$)"};
  re2::RE2 secretFlag{R"((?i)^--?[A-Za-z0-9_\-]*(?:key|token|secret|password|passwd|pwd|auth)[A-Za-z0-9_\-]*$)"};
  re2::RE2 secretFlagValue{R"((?i)^(--?[A-Za-z0-9_\-]*(?:key|token|secret|password|passwd|pwd|auth)[A-Za-z0-9_\-]*=)(.+)$)"};
  // NAME=value handed to a server as its environment (`-e DB_PASSWORD=...`).
  re2::RE2 envAssign{R"(^([A-Za-z_][A-Za-z0-9_.\-]*)=(.+)$)"};
};

const Patterns& Fixed() {
  static const Patterns* p = new Patterns();
  return *p;
}

using Reasons = std::set<std::string>;

class redactor {
 public:
  explicit redactor(const Identity& id) : id_(id) {}

  std::vector<Redaction> records;

  void record(int64_t item, const std::string& field, const Reasons& reasons) {
    for (const auto& r : reasons) records.push_back({item, field, r});
  }

  void text(int64_t item, const std::string& field, std::string& value) {
    Reasons reasons;
    RedactTextInto(value, id_, reasons);
    record(item, field, reasons);
  }

  void structured(int64_t item, const std::string& field, std::string& value) {
    Reasons reasons;
    RedactStructuredInto(value, id_, reasons);
    record(item, field, reasons);
  }

  void list(int64_t item, const std::string& field, std::vector<std::string>& values) {
    if (values.empty()) return;
    Reasons reasons;
    for (auto& v : values) RedactTextInto(v, id_, reasons);
    record(item, field, reasons);
  }

  void server(int64_t item, MCPServer& s) {
    const Patterns& p = Fixed();
    text(item, "server.command", s.Command);
    text(item, "server.url", s.URL);
    if (!s.Args.empty()) {
      const std::vector<std::string> before = s.Args;
      Reasons reasons;
      for (size_t i = 0; i < s.Args.size(); ++i) {
        std::string& arg = s.Args[i];
        std::string head, value;
        if (i >= 1 && re2::RE2::FullMatch(before[i - 1], p.secretFlag) && !HasPrefix(arg, "-") &&
            shouldRedactValue(arg)) {
          arg = "<redacted>";
          reasons.insert("arg-secret");
        } else if (re2::RE2::FullMatch(arg, p.secretFlagValue, &head, &value) && shouldRedactValue(value)) {
          arg = head + "<redacted>";
          reasons.insert("arg-secret");
        } else if (!HasPrefix(arg, "-") && re2::RE2::FullMatch(arg, p.envAssign, &head, &value) &&
                   IsSecretKey(head) && shouldRedactValue(value)) {
          // An environment entry given as an argument is masked as one in
          // `env` is: a short or hexadecimal value would pass the text pass.
          arg = head + "=<redacted>";
          reasons.insert("arg-secret");
        } else {
          RedactTextInto(arg, id_, reasons);
        }
      }
      record(item, "server.args", reasons);
    }
    for (auto& [name, value] : s.Env) {
      Reasons reasons;
      if (IsSecretKey(name) && shouldRedactValue(value)) {
        value = "<redacted>";
        reasons.insert("secret-key");
      } else {
        RedactTextInto(value, id_, reasons);
      }
      record(item, "server.env." + name, reasons);
    }
  }

 private:
  const Identity& id_;
};

void normalizeRedactions(std::vector<Redaction>& records) {
  std::vector<Redaction> unique;
  for (auto& r : records) {
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(std::move(r));
  }
  std::stable_sort(unique.begin(), unique.end(), [](const Redaction& a, const Redaction& b) {
    if (a.Item != b.Item) return a.Item < b.Item;
    if (a.Field != b.Field) return a.Field < b.Field;
    return a.Reason < b.Reason;
  });
  records = std::move(unique);
}

}  // namespace

std::pair<Bundle, std::vector<Redaction>> Redact(const Bundle& in, const Identity& id) {
  Bundle b = in;
  redactor r(id);
  r.text(-1, "name", b.Name);
  r.text(-1, "description", b.Description);
  r.text(-1, "author", b.Author);
  b.Author = FirstRunes(TrimSpace(b.Author), 40);
  if (!b.Ref.empty() && !re2::RE2::FullMatch(b.Ref, Fixed().ref)) {
    b.Ref.clear();
    r.record(-1, "ref", {"invalid-ref"});
  }
  for (size_t i = 0; i < b.Items.size(); ++i) {
    Item& it = b.Items[i];
    const auto at = static_cast<int64_t>(i);
    r.text(at, "name", it.Name);
    r.text(at, "description", it.Description);
    r.text(at, "category", it.Category);
    r.text(at, "kind", it.Kind);
    r.list(at, "tags", it.Tags);
    r.list(at, "targets", it.Targets);
    r.list(at, "allow", it.Allow);
    r.list(at, "deny", it.Deny);
    r.structured(at, "content", it.Content);
    r.structured(at, "config", it.Config);
    if (!it.Paths.empty()) {
      Reasons reasons;
      for (auto& t : it.Paths) {
        RedactTextInto(t.Tool, id, reasons);
        RedactTextInto(t.Path, id, reasons);
        RedactTextInto(t.BlockID, id, reasons);
      }
      r.record(at, "paths", reasons);
    }
    if (!it.SourceFacts.empty()) {
      if (TrimSpace(it.SourceFacts) != "null") r.record(at, "sourceFacts", {"machine-facts"});
      it.SourceFacts.clear();
    }
    if (it.Server) r.server(at, *it.Server);
  }
  normalizeRedactions(r.records);
  return {std::move(b), std::move(r.records)};
}

}  // namespace deck::bundle
