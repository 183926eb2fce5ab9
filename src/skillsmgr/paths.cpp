#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "skillsmgr/internal.h"

namespace deck::skillsmgr {

Result<std::string> evalSymlinksIfExists(std::string_view path) {
  const std::string p = CleanPath(path);
  if (Lstat(p)) return ResolveLinks(p);
  const std::string parent = ParentDir(p);
  if (parent == p) return p;
  auto resolved = evalSymlinksIfExists(parent);
  if (!resolved) return resolved;
  const auto cut = p.find_last_of('/');
  return JoinPath(*resolved, cut == std::string::npos ? p : p.substr(cut + 1));
}

bool underRoot(std::string_view root, std::string_view target) {
  const std::string r = CleanPath(root);
  const std::string t = CleanPath(target);
  if (r == t) return true;
  if (r.starts_with('/') != t.starts_with('/')) return false;
  std::string rel;
  if (r == "/") {
    rel = t.substr(1);
  } else if (r == ".") {
    rel = t;
  } else if (t.starts_with(r + "/")) {
    rel = t.substr(r.size() + 1);
  } else {
    return false;
  }
  // A name beginning with ".." counts as leaving, as a relative path's
  // prefix test reads it.
  return !rel.starts_with("..");
}

Result<std::string> resolveWithinRoot(std::string_view root, std::string_view target) {
  auto resolved = evalSymlinksIfExists(target);
  if (!resolved) return Fail(Errorf("resolve %s: %w", target, resolved.error()));
  // Both sides as real paths: a tool folder reached through a link (a
  // dotfiles checkout) still holds its own entries.
  auto real_root = evalSymlinksIfExists(root);
  if (underRoot(real_root ? *real_root : CleanPath(root), *resolved)) return resolved;
  return Fail(Errorf("路径越界,已拒绝: %s", target));
}

std::string idFor(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  return Sha256Hex(joined).substr(0, 16);
}

}  // namespace deck::skillsmgr
