// Where a team pack comes from: a git repository, a signed archive at an
// https address, or a local folder. The record of one registered source, the
// rules its fields must meet, and the error values of the whole package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::teampack::source {

using Kind = std::string;
inline constexpr std::string_view kKindGit = "git";
inline constexpr std::string_view kKindHTTP = "http";
inline constexpr std::string_view kKindLocal = "local";

struct Source {
  std::string ID{};
  source::Kind Kind{};
  std::string Label{};
  std::string Path{};
  std::string Repo{};
  std::string Ref{};
  std::string URL{};
  std::string PubKey{};
  std::vector<std::string> Roles{};
  bool System = false;
  std::string AddedAt{};
  std::string LastRev{};
  std::string LastFetchedAt{};
  std::string LastPackName{};
  std::string LastPackVersion{};

  // The first broken field rule, if any.
  std::optional<Error> Validate() const;
  // The identity that keeps one source from being registered twice.
  std::string locator() const;
};
void to_json(nlohmann::ordered_json& j, const Source& s);
// Missing keys read as empty; a value of the wrong type throws.
void from_json(const nlohmann::ordered_json& j, Source& s);

// Error values, recognised with Is().
const Error& ErrLocked();
const Error& ErrBadSignature();
const Error& ErrLimit();
const Error& ErrUnsupportedKind();
const Error& ErrUnsafeEntry();
const Error& ErrInvalidSource();
const Error& ErrSourceNotFound();
const Error& ErrDuplicateSource();
const Error& ErrSystemSource();
const Error& ErrGitNotFound();

inline constexpr int kMaxSources = 64;
inline constexpr int kMaxRoles = 64;
inline constexpr size_t kMaxLabel = 200;

// A git address: https://host/path or the scp-like user@host:path.
std::optional<Error> ValidateRepo(std::string_view repo);
// A branch, tag or commit; empty is the remote's default branch.
std::optional<Error> ValidateRef(std::string_view ref);
// An archive address: https, or plain http to a loopback host; no user
// information. Also the rule every redirect of a download must meet.
std::optional<Error> validateSnapshotURL(std::string_view url);
// 64 hex digits (32 bytes), blanks around them allowed.
std::optional<Error> validatePubKey(std::string_view key);
std::optional<Error> validRoles(const std::vector<std::string>& roles);
// A role id or system source id: [A-Za-z0-9][A-Za-z0-9._-]{0,63}.
bool validID(std::string_view id);
bool isLoopbackHost(std::string_view hostname);

}  // namespace deck::teampack::source
