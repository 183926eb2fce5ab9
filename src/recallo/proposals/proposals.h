// The queue of remember and forget suggestions from the coding tools: one
// file per proposal in a folder the desktop program and the memory bridge
// process share. Nothing changes in the memory until the user confirms one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace deck::recallo::proposals {

using Kind = std::string;  // "remember" or "forget"
inline constexpr std::string_view kRemember = "remember";
inline constexpr std::string_view kForget = "forget";

// The file format; keys in this order.
struct Proposal {
  std::string ID;
  Kind kind;
  std::string Text;
  std::string Project;
  Time CreatedAt;
};

// The queue keeps this many proposals; older ones go when a new one comes.
inline constexpr size_t kMaxQueued = 50;
inline constexpr size_t kMaxText = 2000;
inline constexpr size_t kMaxProject = 512;

// "这条提议已不存在(可能已确认、已忽略或过期被清理)"
const Error& ErrGone();

class Store {
 public:
  // clock must outlive the store.
  explicit Store(std::string dir, const Clock& clock = SystemClock()) : dir_(std::move(dir)), clock_(&clock) {}

  // Checks and queues a proposal (trimmed); the same kind, text and project
  // already queued is answered with the queued one.
  Result<Proposal> Add(std::string_view kind, std::string_view text, std::string_view project);
  Result<Proposal> Get(std::string_view id) const;
  // A proposal already gone is no failure.
  Result<void> Dismiss(std::string_view id) const;
  // Newest first; damaged files left out.
  Result<std::vector<Proposal>> List() const;

 private:
  Result<std::string> path(std::string_view id) const;
  Result<std::vector<Proposal>> loadAll() const;
  void prune(size_t keep) const;

  std::string dir_;
  const Clock* clock_;
};

Store NewStore(std::string dir);

// The instruction that confirms a proposal: the trimmed text, with "忘掉 " or
// "记住 " in front unless it already begins with one of its kind's words.
std::string InstructionText(std::string_view kind, std::string_view text);

}  // namespace deck::recallo::proposals
