#include "rulesmarket/rulesmarket.h"

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "configapply/applier.h"
#include "configapply/diff.h"
#include "datadir/datadir.h"
#include "platform/http/client.h"

namespace deck::rulesmarket {
namespace {

using OJ = nlohmann::ordered_json;
namespace http = platform::http;

constexpr auto kCacheFresh = std::chrono::hours(24);
// A manifest of rule texts is tens of kilobytes; anything near this is not one.
constexpr size_t kMaxManifestBody = size_t{16} << 20;

template <class T>
void take(const OJ& j, std::string_view key, T& out) {
  if (const OJ* v = json::MemberValue(j, key)) out = v->get<T>();
}

struct Cache {
  Time fetchedAt;
  std::string url;  // the manifest's address
  std::vector<RuleTemplate> templates;
};

// A missing or undecodable file is no cache.
std::optional<Cache> loadCache(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  auto doc = json::Unmarshal(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  Cache c;
  try {
    std::string at;
    take(*doc, "fetched_at", at);
    if (!at.empty()) {
      auto t = ParseRFC3339(at);
      if (!t) return std::nullopt;
      c.fetchedAt = *t;
    }
    take(*doc, "url", c.url);
    take(*doc, "templates", c.templates);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return c;
}

Result<void> saveCache(const std::string& path, const Cache& c) {
  OJ out = OJ::object();
  out["fetched_at"] = FormatRFC3339Nano(c.fetchedAt);
  out["url"] = c.url;
  out["templates"] = c.templates;
  if (auto r = MkdirAll(ParentDir(path), 0755); !r) return Fail(Errorf("rulesmarket: create cache dir: %w", r.error()));
  if (auto w = atomicfile::WriteFile(path, json::Marshal(out), 0600); !w) {
    return Fail(Errorf("rulesmarket: write cache: %w", w.error()));
  }
  return {};
}

// The heading a format's file begins with; none for the rules files.
std::string_view headingOf(std::string_view format) {
  if (format == kQuarnMD) return "# QUARN.md";
  if (format == kAgentsMD) return "# Project Rules";
  if (format == kClaudeMD) return "# CLAUDE.md";
  return "";
}

Result<configapply::ApplyResult> applyWithEngine(const std::string& data_dir, const configapply::ChangePlan& plan) {
  auto store = configapply::NewStoreAt(JoinPath(data_dir, "configapply"));
  if (!store) return Fail(Errorf("rulesmarket: open apply store: %w", store.error()));
  if (!*store) return Fail("rulesmarket: apply store unavailable");
  configapply::Applier applier(*store, configapply::DefaultExplainers());
  return applier.Apply(plan);
}

}  // namespace

void to_json(OJ& j, const RuleTemplate& t) {
  j = OJ::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["category"] = t.Category;
  j["framework"] = t.Framework;
  j["description"] = t.Description;
  j["format"] = t.Format;
  j["source_url"] = t.SourceURL;
  j["content"] = t.Content;
  if (!t.ETag.empty()) j["etag"] = t.ETag;
  j["fetched_at"] = FormatRFC3339Nano(t.FetchedAt);
}

void from_json(const OJ& j, RuleTemplate& t) {
  if (!j.is_object()) throw OJ::type_error::create(302, "rule template is not an object", &j);
  t = RuleTemplate{};
  take(j, "id", t.ID);
  take(j, "name", t.Name);
  take(j, "category", t.Category);
  take(j, "framework", t.Framework);
  take(j, "description", t.Description);
  take(j, "format", t.Format);
  take(j, "source_url", t.SourceURL);
  take(j, "content", t.Content);
  take(j, "etag", t.ETag);
  if (const OJ* at = json::MemberValue(j, "fetched_at")) {
    auto parsed = ParseRFC3339(at->get<std::string>());
    if (!parsed) throw OJ::other_error::create(501, "fetched_at: " + parsed.error().message(), at);
    t.FetchedAt = *parsed;
  }
}

std::string stripLeadingHeading(std::string_view content, std::string_view format) {
  const std::string_view heading = headingOf(format);
  if (heading.empty() || !HasPrefix(content, heading)) return std::string(content);
  return std::string(TrimLeft(content.substr(heading.size()), "\n"));
}

Result<std::string> Convert(std::string_view content, std::string_view from, std::string_view to) {
  if (from == to) return std::string(content);
  if (content.empty()) return Fail("rulesmarket.Convert: content must not be empty");
  const std::string lf = ReplaceAll(content, "\r\n", "\n");
  const std::string body(TrimLeft(stripLeadingHeading(lf, from), "\n"));
  if (to == kCursorRules || to == kWindsurfRules) return body;
  const std::string_view heading = headingOf(to);
  if (heading.empty()) return Fail(Errorf("rulesmarket.Convert: unknown target format %q", to));
  return std::string(heading) + "\n\n" + body;
}

std::string TargetFileName(std::string_view format) {
  if (format == kQuarnMD) return "QUARN.md";
  if (format == kAgentsMD) return "AGENTS.md";
  if (format == kClaudeMD) return "CLAUDE.md";
  if (format == kWindsurfRules) return ".windsurfrules";
  return ".cursorrules";
}

Market::Market() : Market(Options{}) {}

Market::Market(Options opts) : opts_(std::move(opts)) {
  if (opts_.dataDir.empty()) opts_.dataDir = datadir::AppDataBaseDir();
  if (!opts_.clock) opts_.clock = &SystemClock();
  if (!opts_.apply) {
    opts_.apply = [dir = opts_.dataDir](const configapply::ChangePlan& plan) { return applyWithEngine(dir, plan); };
  }
  cache_path_ = JoinPath(JoinPath(opts_.dataDir, "rulesmarket"), "cache.json");
}

Result<std::vector<RuleTemplate>> Market::ListTemplates() const {
  auto builtin = json::Unmarshal(BuiltinManifest());
  if (!builtin) return Fail(Errorf("rulesmarket: parse builtin manifest: %w", builtin.error()));
  std::vector<RuleTemplate> merged;
  try {
    merged = builtin->get<std::vector<RuleTemplate>>();
  } catch (const std::exception& e) {
    return Fail(Errorf("rulesmarket: parse builtin manifest: %s", e.what()));
  }
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < merged.size(); ++i) at[merged[i].ID] = i;
  if (auto cache = loadCache(cache_path_)) {
    for (auto& t : cache->templates) {
      auto [it, fresh] = at.try_emplace(t.ID, merged.size());
      if (fresh) {
        merged.push_back(std::move(t));
      } else {
        merged[it->second] = std::move(t);
      }
    }
  }
  return merged;
}

Result<void> Market::RefreshFromRemote(const Context& ctx, std::string_view url) const {
  if (url.empty()) return {};
  const Time now = opts_.clock->Now();
  if (auto cache = loadCache(cache_path_); cache && cache->url == url && !cache->fetchedAt.IsZero() &&
                                           now.Sub(cache->fetchedAt) < kCacheFresh && !cache->templates.empty()) {
    return {};
  }
  // The address comes from the page: nothing but the web is fetched (the
  // client would read file:// and other schemes too).
  auto parsed = ParseURL(url);
  if (!parsed || (ToLowerASCII(parsed->scheme) != "http" && ToLowerASCII(parsed->scheme) != "https") ||
      parsed->host.empty()) {
    return Fail(Errorf("rulesmarket: build request: manifest address %q is not an http or https URL", url));
  }
  http::ClientRequest req;
  req.url = std::string(url);
  req.timeout = opts_.timeout;
  if (auto left = ctx.Remaining(); left && *left < req.timeout) req.timeout = std::max(*left, std::chrono::milliseconds(1));
  req.cancel = ctx.token();
  http::Client client(opts_.transport);
  auto resp = client.Do(req);
  if (!resp) return Fail(Errorf("rulesmarket: manifest unreachable: %w", resp.error()));
  if ((*resp)->status != 200) return Fail(Errorf("rulesmarket: manifest server answered %d", (*resp)->status));
  auto body = (*resp)->ReadAll(kMaxManifestBody);
  if (!body) return Fail(Errorf("rulesmarket: read response: %w", body.error()));
  Cache fresh;
  fresh.fetchedAt = now.Local();
  fresh.url = std::string(url);
  auto doc = json::Unmarshal(*body);
  if (!doc) return Fail(Errorf("rulesmarket: parse remote manifest: %w", doc.error()));
  try {
    if (!doc->is_array()) throw std::runtime_error(Sprintf("want an array of rule templates, got %s", doc->type_name()));
    fresh.templates = doc->get<std::vector<RuleTemplate>>();
  } catch (const std::exception& e) {
    return Fail(Errorf("rulesmarket: parse remote manifest: %s", e.what()));
  }
  return saveCache(cache_path_, fresh);
}

Result<WriteResult> Market::WriteRuleToProject(const Context&, std::string_view project_dir, const RuleTemplate& tpl,
                                               std::string_view target, bool overwrite) const {
  if (project_dir.empty()) return Fail("rulesmarket.WriteRuleToProject: projectDir must not be empty");
  if (tpl.Content.empty()) return Fail("rulesmarket.WriteRuleToProject: template content must not be empty");
  auto converted = Convert(tpl.Content, tpl.Format, target);
  if (!converted) return Fail(Errorf("rulesmarket.WriteRuleToProject: convert: %w", converted.error()));

  WriteResult out;
  out.Path = JoinPath(project_dir, TargetFileName(target));
  bool existed = true;
  std::string before;
  if (auto read = ReadFile(out.Path)) {
    before = std::move(*read);
  } else if (Is(read.error(), ErrNotExist())) {
    existed = false;
  } else {
    return Fail(Errorf("rulesmarket.WriteRuleToProject: read existing file: %w", read.error()));
  }

  std::string after;
  if (!existed || overwrite) {
    after = *converted + "\n";
  } else if (Contains(before, *converted)) {
    out.Skipped = true;
    return out;
  } else {
    after = before + "\n\n---\n<!-- rules-market: " + tpl.ID + " -->\n\n" + *converted + "\n";
    out.Appended = true;
  }

  configapply::ChangePlan plan;
  plan.ID = NewUUIDv4();
  plan.Intent = "rules-market-write";
  plan.Description = Sprintf("install rule template %s / write rule template %s", tpl.ID, tpl.ID);
  plan.CreatedAt = FormatRFC3339(opts_.clock->Now().UTC());
  configapply::FileChange change;
  change.Path = out.Path;
  change.Kind = existed ? "update" : "create";
  change.Before = before;
  change.After = after;
  change.Mode = 0644;
  change.DiffSummary = configapply::DiffSummary(before, after);
  change.UnifiedDiff = configapply::UnifiedDiff(before, after, 3);
  plan.Changes.push_back(std::move(change));
  // An overwrite with the text the file already holds: nothing to journal.
  if (configapply::IsEmptyPlan(plan)) {
    out.Skipped = true;
    out.Appended = false;
    return out;
  }
  auto res = opts_.apply(plan);
  if (!res) return Fail(res.error());
  if (!res->Success) {
    return Fail(Errorf("rulesmarket.WriteRuleToProject: write %s: %s", out.Path,
                       res->WhatHappened.empty() ? "unknown" : res->WhatHappened));
  }
  return out;
}

}  // namespace deck::rulesmarket
