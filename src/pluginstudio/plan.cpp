// The planning run shared by the preview and generation: every check and
// document in a fixed order, then the list of files with their sizes.
#include "base/files.h"
#include "base/strings.h"
#include "pluginstudio/internal.h"

namespace deck::pluginstudio {

namespace {

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// target at or below root; both real paths, compared byte for byte.
bool atOrBelow(const std::string& root, const std::string& target) {
  if (target == root) return true;
  if (root == "/") return target.starts_with('/');
  return target.starts_with(root + "/");
}

void walkSkill(const std::string& dir, const std::string& rel, const std::string& realRoot, skillTree& out) {
  auto entries = ListDir(dir);
  if (!entries) return;  // an unreadable folder is left out
  for (const DirEntry& e : *entries) {
    std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    std::string path = JoinPath(dir, e.name);
    if (e.is_dir && !e.is_symlink) {
      walkSkill(path, childRel, realRoot, out);
      continue;
    }
    if (e.is_symlink) {
      // Same rule as the skills copy: a link counts only when its real
      // target is inside the folder; a dangling one has no such target.
      auto real = ResolveLinks(path);
      if (realRoot.empty() || !real || !atOrBelow(realRoot, *real)) {
        out.outsideLinks.push_back(childRel);
        continue;
      }
    }
    auto st = Lstat(path);
    if (!st) continue;
    out.files.push_back(skillFile{childRel, st->size});
    out.total += st->size;
  }
}

}  // namespace

std::string joinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

planDirs resolveDirs(const Spec& spec) {
  std::string out = trimmed(spec.OutDir);
  std::string name = trimmed(spec.Name);
  planDirs d;
  if (spec.IncludeMarketplace) {
    std::string market = trimmed(spec.MarketplaceName);
    if (market.empty()) market = "local-marketplace";
    d.marketplaceDir = joinPath({out, market});
    d.pluginDir = joinPath({d.marketplaceDir, "plugins", name});
  } else {
    d.pluginDir = joinPath({out, name});
  }
  return d;
}

skillTree statSkillTree(const std::string& folder) {
  skillTree out;
  auto real = ResolveLinks(folder);
  walkSkill(folder, "", real ? *real : "", out);
  return out;
}

fileTree buildFileTree(const plan& p, const Spec& spec) {
  fileTree t;
  std::string prefix;
  if (spec.IncludeMarketplace) {
    prefix = std::string(TrimPrefix(p.pluginDir, p.marketplaceDir + "/")) + "/";
  }
  auto add = [&](FileEntry e) {
    t.total += e.Size;
    t.files.push_back(std::move(e));
  };
  auto sized = [](const std::string& text) { return static_cast<int64_t>(text.size()); };
  if (spec.IncludeMarketplace) {
    add(FileEntry{".claude-plugin/marketplace.json", "", sized(p.marketplaceBytes.value_or("")), false});
  }
  add(FileEntry{prefix + ".claude-plugin/plugin.json", "", sized(p.manifestBytes), false});
  add(FileEntry{prefix + "README.md", "", sized(p.readmeBytes), false});
  if (p.hooksBytes) add(FileEntry{prefix + "hooks/hooks.json", "", sized(*p.hooksBytes), false});
  if (p.mcpBytes) add(FileEntry{prefix + ".mcp.json", "", sized(*p.mcpBytes), false});
  for (const auto& c : p.copies) {
    std::string path = prefix + c.destRel;
    if (c.kind == "skill") {
      add(FileEntry{path, c.src, 0, true});
      skillTree tree = statSkillTree(c.src);
      for (const auto& f : tree.files) add(FileEntry{path + "/" + f.rel, JoinPath(c.src, f.rel), f.size, false});
      for (const auto& rel : tree.outsideLinks) t.outsideLinks.push_back(JoinPath(c.src, rel));
      continue;
    }
    auto st = Stat(c.src);
    add(FileEntry{path, c.src, st ? st->size : 0, false});
  }
  return t;
}

planResult buildPlan(const Spec& spec) {
  planResult r;
  plan& p = r.plan;
  issueBag& bag = r.bag;
  p.pluginName = trimmed(spec.Name);
  validateName(p.pluginName, bag);
  planDirs dirs = resolveDirs(spec);
  p.marketplaceDir = dirs.marketplaceDir;
  p.pluginDir = dirs.pluginDir;
  if (spec.IncludeMarketplace) {
    validateMarketplaceName(trimmed(spec.MarketplaceName), bag);
    validatePluginNameForMarketplace(p.pluginName, bag);
  }
  if (TrimSpace(spec.OutDir).empty()) bag.err("outdir-empty", "还没有选择输出目录");

  p.copies = validateAssetDirs(spec.Skills, "skill", "skills", bag);
  for (auto& c : validateAssetFiles(spec.Commands, "command", "commands", bag)) p.copies.push_back(std::move(c));
  for (auto& c : validateAssetFiles(spec.Agents, "agent", "agents", bag)) p.copies.push_back(std::move(c));

  if (auto hooks = buildHooksObject(spec.Hooks, spec.HooksExtraFields, bag); hooks && !hooks->empty()) {
    p.hooksBytes = encodeHooksFile(*hooks);
  }
  validateMCPServers(bag, spec);
  if (!spec.MCPServers.empty()) p.mcpBytes = encodeMCPFile(spec.MCPServers);

  p.manifestBytes = buildManifestJSON(bag, spec);
  if (spec.IncludeMarketplace) {
    p.marketplaceEntry = buildMarketplaceEntry(p.pluginName, spec);
    p.marketplaceBytes = buildMarketplaceJSON(p.marketplaceEntry, bag, spec);
  }
  p.readmeBytes = renderReadme(p.pluginName, spec);

  fileTree tree = buildFileTree(p, spec);
  p.files = std::move(tree.files);
  p.totalBytes = tree.total;
  for (const auto& link : tree.outsideLinks) {
    bag.warn("skill-link-outside", "技能文件夹里的这个符号链接没有指向文件夹之内,已跳过,不会打包进插件: " + link);
  }
  return r;
}

PreviewResult Preview(const Spec& spec) {
  planResult r = buildPlan(spec);
  PreviewResult out;
  out.PluginDir = r.plan.pluginDir;
  out.MarketplaceDir = r.plan.marketplaceDir;
  out.Files = r.plan.files;
  out.PluginJSON = r.plan.manifestBytes;
  out.MarketplaceJSON = r.plan.marketplaceBytes.value_or("");
  out.Issues = r.bag.items;
  out.TotalBytes = r.plan.totalBytes;
  out.Blocked = r.bag.blocked;
  return out;
}

}  // namespace deck::pluginstudio
