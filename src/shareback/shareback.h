// Share-back: a member offers the skills and sub-agents they made themselves
// to the team's git repository. Candidates lists what the member owns (not
// what a team pack delivered, not skills imported from a share bundle);
// PreviewAt turns a selection into exactly the masked bytes that will be
// pushed, with blocking problems and risk notes; Push publishes them as a new
// branch from a fresh shallow clone and says where to open a merge request.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bundle/provenance.h"
#include "bundle/redact.h"
#include "teampack/deliver/ledger.h"
#include "teampack/source/fetch.h"

namespace deck::shareback {

// One shareable item.
struct Candidate {
  std::string ID{};    // "skill:claude:review"
  std::string Kind{};  // "skill" or "agent"
  std::string Name{};  // the skill's folder, the agent file without ".md"
  std::string Tool{};  // canonical tool id of the folder it was found in
  std::string Path{};  // the skill folder or the agent file
  int Files = 0;
  int64_t Bytes = 0;
  std::string ModifiedAt{};  // newest file, UTC RFC 3339; empty when unknown
};

// What the member asks to share.
struct Draft {
  std::string Repo{};  // https://... or git@host:path
  std::string Ref{};   // base branch; empty is "main"
  std::string Namespace{};
  std::vector<std::string> Items{};  // candidate ids
  std::string Message{};
};

struct PreviewFile {
  std::string Path{};  // repository-relative, "/"-separated
  int64_t Bytes = 0;  // after masking
  std::vector<std::string> Redactions{};
  std::vector<std::string> Risks{};
};

struct PreviewView {
  std::string Token{};
  std::string Branch{};
  std::vector<PreviewFile> Files{};  // by Path
  std::vector<std::string> Blocked{};
  int64_t TotalBytes = 0;
};

// Repository path -> masked content: exactly what a push writes.
using FileTable = std::map<std::string, std::string>;

struct Preview {
  PreviewView View;
  FileTable Files;
};

struct PushResult {
  std::string Branch{};
  std::string Commit{};
  std::string CompareURL{};
  std::string Hint{};
};

void to_json(nlohmann::ordered_json& j, const Candidate& c);
void to_json(nlohmann::ordered_json& j, const PreviewFile& f);
void to_json(nlohmann::ordered_json& j, const PreviewView& v);
void to_json(nlohmann::ordered_json& j, const PushResult& r);
void to_json(nlohmann::ordered_json& j, const Draft& d);
// Missing keys read as empty.
void from_json(const nlohmann::ordered_json& j, Draft& d);

inline constexpr int64_t kMaxFileBytes = int64_t{1} << 20;
inline constexpr int64_t kMaxTotalBytes = int64_t{8} << 20;
inline constexpr int kMaxFiles = 2000;

// What the member owns among the skills and agents of the installed tools'
// user folders, sorted by kind, tool and name.
Result<std::vector<Candidate>> Candidates(const std::string& home, const std::vector<std::string>& installed,
                                          const std::vector<teampack::deliver::Entry>& ledger,
                                          const std::vector<bundle::ImportRecord>& imports);

// The masked files of a selection, or an error when nothing could be
// previewed; problems of single files land in View.Blocked.
Result<Preview> PreviewAt(const std::vector<Candidate>& candidates, const bundle::Identity& identity,
                          const Draft& draft, Time now, const std::string& author);

// "deck/share/<name>/<UTC YYYYMMDD-HHMMSS>"; the name from the author, "user"
// when nothing of it is left.
std::string BranchName(std::string_view author, Time t);

// Publishes the preview's file table as a new branch of the draft's repository.
Result<PushResult> Push(const Context& ctx, const teampack::source::GitRunner& git, const PreviewView* view,
                        const FileTable& files, const Draft& draft, const std::string& workDir);

// The compare page of base...branch on a known public forge, or empty.
std::string CompareURL(std::string_view repo, std::string_view base, std::string_view branch);
// Whether compare pages may be opened on this host.
bool AllowedHost(std::string_view host);
// The allowed hosts, in the order messages name them.
const std::vector<std::string>& AllowedHosts();

// Internal pieces, visible to the package's tests.
struct fileSource {
  std::string src{};
  std::string dest{};
  int64_t size = 0;
  bool main = false;
  std::string problem{};
};
Result<std::vector<fileSource>> collectSources(const Candidate& c, const std::string& ns);
std::string pathKey(std::string_view path);
std::optional<Error> validSharePath(std::string_view path);
Result<std::vector<std::string>> checkFiles(const PreviewView& view, const FileTable& files);
std::optional<Error> looseRepoCheck(std::string_view repo);
std::optional<Error> writeShared(const std::string& clone, const std::string& rel, const std::string& content);
std::string commitMessage(std::string_view message, int files);
Error classify(const Context& ctx, const Error& err, const std::string& base);
struct RepoParts {
  std::string host, owner, name;
};
std::optional<RepoParts> splitRepo(std::string_view repo);
std::string escapeRef(std::string_view ref);

}  // namespace deck::shareback
