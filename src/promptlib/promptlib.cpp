#include "promptlib/promptlib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "datadir/datadir.h"

namespace deck::promptlib {
namespace {

using OJ = nlohmann::ordered_json;

// Prompts may hold the user's own notes: readable by the user only, like the
// rest of the data folder.
constexpr uint32_t kFileMode = 0600;
// Enough for every save of one millisecond; past it something else is wrong.
constexpr int kMaxSuffix = 1000;

template <class T>
void take(const OJ& j, std::string_view key, T& out) {
  if (const OJ* v = json::MemberValue(j, key)) out = v->get<T>();
}

OJ listOrNull(const std::vector<std::string>& v) { return v.empty() ? OJ(nullptr) : OJ(v); }

Result<void> validateID(std::string_view id) {
  if (id.empty()) return Fail("ID must not be empty");
  if (Contains(id, "/") || Contains(id, "\\") || Contains(id, "..")) return Fail(Errorf("invalid ID: %q", id));
  return {};
}

std::string promptPath(const std::string& dir, std::string_view id) { return JoinPath(dir, std::string(id) + ".json"); }

bool isPromptFile(const DirEntry& e) { return !e.is_dir && HasSuffix(e.name, ".json"); }

void stamp(Prompt& p) {
  const std::string now = FormatRFC3339(Now());
  if (p.CreatedAt.empty()) p.CreatedAt = now;
  p.UpdatedAt = now;
}

std::string encode(const Prompt& p) { return json::Marshal(OJ(p)); }

}  // namespace

void to_json(OJ& j, const Prompt& p) {
  j = OJ::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["category"] = p.Category;
  j["tags"] = listOrNull(p.Tags);
  j["content"] = p.Content;
  j["targetTools"] = listOrNull(p.TargetTools);
  j["createdAt"] = p.CreatedAt;
  j["updatedAt"] = p.UpdatedAt;
}

void from_json(const OJ& j, Prompt& p) {
  if (!j.is_object()) throw OJ::type_error::create(302, "prompt is not an object", &j);
  p = Prompt{};
  take(j, "id", p.ID);
  take(j, "name", p.Name);
  take(j, "category", p.Category);
  take(j, "tags", p.Tags);
  take(j, "content", p.Content);
  take(j, "targetTools", p.TargetTools);
  take(j, "createdAt", p.CreatedAt);
  take(j, "updatedAt", p.UpdatedAt);
}

Result<Store> NewStore(const std::string& data_dir) {
  std::string base = data_dir;
  if (base.empty()) {
    // Without a variable naming it, the data folder hangs off the home folder.
    if (Getenv("APPDATA").value_or("").empty() && Getenv("XDG_CONFIG_HOME").value_or("").empty()) {
      if (auto home = HomeDir(); !home) return Fail(Errorf("failed to get home directory: %w", home.error()));
    }
    base = datadir::AppDataBaseDir();
  }
  const std::string dir = JoinPath(base, "prompts");
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("failed to create prompts directory: %w", r.error()));
  return Store(dir);
}

Result<std::vector<Prompt>> Store::ListPrompts(std::string_view category) const {
  std::vector<Prompt> out;
  auto entries = ListDir(dir_);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist())) return out;
    return Fail(Errorf("failed to read prompts directory: %w", entries.error()));
  }
  const bool all = category.empty() || category == "all";
  for (const auto& e : *entries) {
    if (!isPromptFile(e)) continue;
    auto data = ReadFile(JoinPath(dir_, e.name));
    if (!data) continue;
    auto doc = json::Unmarshal(*data);
    if (!doc) continue;
    Prompt p;
    try {
      p = doc->get<Prompt>();
    } catch (const std::exception&) {
      continue;
    }
    if (all || p.Category == category) out.push_back(std::move(p));
  }
  return out;
}

Result<Prompt> Store::GetPrompt(std::string_view id) const {
  if (auto r = validateID(id); !r) return Fail(r.error());
  auto data = ReadFile(promptPath(dir_, id));
  if (!data) {
    if (Is(data.error(), ErrNotExist())) return Fail(Errorf("prompt not found: %s", id));
    return Fail(Errorf("failed to read prompt: %w", data.error()));
  }
  auto doc = json::Unmarshal(*data);
  if (!doc) return Fail(Errorf("failed to parse prompt: %w", doc.error()));
  try {
    return doc->get<Prompt>();
  } catch (const std::exception& e) {
    return Fail(Errorf("failed to parse prompt: %s", e.what()));
  }
}

Result<void> Store::SavePrompt(Prompt p) const {
  // The folder was made with the store; it may have been removed since.
  if (auto r = MkdirAll(dir_, 0755); !r) return Fail(Errorf("failed to write prompt: %w", r.error()));
  if (p.ID.empty()) {
    auto id = createNew(Sprintf("prompt-%d", Now().UnixMilli()), std::move(p));
    if (!id) return Fail(id.error());
    return {};
  }
  if (auto r = validateID(p.ID); !r) return Fail(r.error());
  stamp(p);
  if (auto w = atomicfile::WriteFile(promptPath(dir_, p.ID), encode(p), kFileMode); !w) {
    return Fail(Errorf("failed to write prompt: %w", w.error()));
  }
  return {};
}

Result<std::string> Store::createNew(const std::string& stem, Prompt p) const {
  if (auto r = MkdirAll(dir_, 0755); !r) return Fail(Errorf("failed to write prompt: %w", r.error()));
  stamp(p);
  for (int n = 1; n <= kMaxSuffix; ++n) {
    p.ID = n == 1 ? stem : Sprintf("%s-%d", stem, n);
    if (auto r = validateID(p.ID); !r) return Fail(r.error());
    const std::string path = promptPath(dir_, p.ID);
    // The name is taken by creating the file; only then is it filled.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(Errorf("failed to write prompt: %w", ErrnoError(Sprintf("open %s", path), errno)));
    }
    ::close(fd);
    if (auto w = atomicfile::WriteFile(path, encode(p), kFileMode); !w) {
      ::unlink(path.c_str());
      return Fail(Errorf("failed to write prompt: %w", w.error()));
    }
    return p.ID;
  }
  return Fail(Errorf("failed to write prompt: no free name after %s", stem));
}

Result<void> Store::DeletePrompt(std::string_view id) const {
  if (auto r = validateID(id); !r) return Fail(r.error());
  const std::string path = promptPath(dir_, id);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Fail(Errorf("prompt not found: %s", id));
    return Fail(Errorf("failed to delete prompt: %w", ErrnoError(Sprintf("remove %s", path), errno)));
  }
  return {};
}

Result<int> Store::ClearAllUser() const {
  auto entries = ListDir(dir_);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist())) return 0;
    return Fail(Errorf("failed to read prompts directory: %w", entries.error()));
  }
  int removed = 0;
  for (const auto& e : *entries) {
    if (isPromptFile(e) && ::unlink(JoinPath(dir_, e.name).c_str()) == 0) ++removed;
  }
  return removed;
}

Result<std::string> Store::ExportAll() const {
  auto all = ListPrompts("");
  if (!all) return Fail(all.error());
  if (all->empty()) return std::string("null");
  return json::Marshal(OJ(*all));
}

Result<int> Store::ImportFromJSON(std::string_view text) const {
  std::vector<Prompt> list;
  auto doc = json::Unmarshal(text);
  if (!doc) return Fail(Errorf("invalid JSON: %w", doc.error()));
  if (!doc->is_null()) {
    try {
      if (!doc->is_array()) throw std::runtime_error(Sprintf("want an array of prompts, got %s", doc->type_name()));
      list = doc->get<std::vector<Prompt>>();
    } catch (const std::exception& e) {
      return Fail(Errorf("invalid JSON: %s", e.what()));
    }
  }
  int saved = 0;
  const int64_t ms = Now().UnixMilli();
  for (auto& p : list) {
    // Always a new prompt: the file's own id is never used.
    if (createNew(Sprintf("import-%d-%d", ms, saved), std::move(p))) ++saved;
  }
  return saved;
}

std::vector<Prompt> GetBuiltinPrompts() {
  const std::string now = FormatRFC3339(Now());
  auto make = [&](std::string id, std::string name, std::string category, std::vector<std::string> tags,
                  std::string content) {
    return Prompt{std::move(id), std::move(name), std::move(category), std::move(tags), std::move(content),
                  {"all"}, now, now};
  };
  return {
      make("builtin-code-review", "Code Review", "coding", {"review", "quality"},
           "Review the following code and point out problems in:\n"
           "1. Correctness and bugs\n2. Performance\n3. Security\n4. Style and readability\n"
           "5. Design and architecture\n"
           "Give specific, actionable feedback for each finding, with a short example of the fix."),
      make("builtin-unit-test", "Unit Test Generator", "coding", {"testing", "tdd"},
           "Write comprehensive unit tests for the following code, covering:\n"
           "1. The happy path\n2. Edge and boundary cases\n3. Error handling\n"
           "4. External dependencies, mocked\n5. One behaviour per test, with clear names\n"
           "Use the language's usual test framework and follow test-driven practice."),
      make("builtin-doc-gen", "Documentation Generator", "coding", {"docs", "comments"},
           "Write documentation for the following code, including:\n"
           "- What each function and method does\n- Its parameters\n- Its return values\n"
           "- Usage examples\n- Caveats and known limits\n"
           "Use the standard documentation format of the language (docstrings, JSDoc, Javadoc and so on)."),
      make("builtin-refactor", "Refactoring Advisor", "coding", {"refactor", "clean-code"},
           "Suggest refactorings for the following code:\n"
           "1. Extract repeated logic\n2. Simplify conditionals\n3. Use clearer names\n"
           "4. Apply the SOLID principles\n5. Reduce coupling and raise cohesion\n"
           "For each suggestion give the rationale and a before-and-after example."),
      make("builtin-architecture", "Architecture Analysis", "analysis", {"architecture", "design"},
           "Analyse the architecture of the following system:\n"
           "1. Component relationships and dependencies\n2. Bottlenecks and scaling\n3. Security boundaries\n"
           "4. Data flow and consistency\n5. Recommendations for improvement\n"
           "Include a diagram (Mermaid or ASCII) where it helps."),
      make("builtin-security-scan", "Security Scanner", "coding", {"security", "owasp"},
           "Perform a security analysis of the following code, checking:\n"
           "1. The OWASP Top 10\n2. Injection attacks (SQL, command, template)\n3. Authentication and authorisation\n"
           "4. Sensitive data exposure\n5. Vulnerable dependencies\n"
           "Rate each finding Critical, High, Medium or Low and give remediation steps."),
      make("builtin-performance", "Performance Optimizer", "coding", {"performance", "optimization"},
           "Find ways to make the following code faster and leaner:\n"
           "1. Algorithmic complexity\n2. Memory allocation\n3. Database queries\n4. Caching\n"
           "5. Concurrency and parallelism\n"
           "Explain each optimisation and give benchmarks or estimates of its effect where possible."),
      make("builtin-git-commit", "Git Commit Message", "coding", {"git", "commit"},
           "Write a concise commit message for the following changes, following Conventional Commits:\n"
           "- Form: type(scope): description\n- Types: feat, fix, docs, refactor, test, chore\n"
           "- Summary line under 72 characters\n- Imperative mood\n- A body only when the why is not obvious\n"
           "Reply with the commit message alone."),
  };
}

}  // namespace deck::promptlib
