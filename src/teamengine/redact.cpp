// The engine log: the child's output a line at a time with every known secret
// masked, and the summary of its last error lines.
#include <algorithm>

#include <re2/re2.h>

#include "base/strings.h"
#include "teamengine/internal.h"

namespace deck::teamengine {

namespace {

constexpr size_t kMinSecret = 8;

// key = "value" or key = 'value' for the usual secret names, quotes required.
const RE2& keyValuePattern() {
  static const RE2* re = new RE2(
      R"((?i)`?(access_token|key|password|secret|session_secret|crypto_secret|api_key|token)`?\s*=\s*(?:"[^"]*"|'[^']*'))");
  return *re;
}
const RE2& keyPattern() {
  static const RE2* re = new RE2(R"(sk-[A-Za-z0-9_-]{16,})");
  return *re;
}
// Built when the program starts, not at the first log line.
[[maybe_unused]] const bool kCompiled = (keyValuePattern(), keyPattern(), true);

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

void secretSet::add(const std::vector<std::string>& values, bool credential) {
  std::lock_guard lock(mu_);
  for (const auto& v : values) {
    if (v.size() < kMinSecret || contains(credentials_, v) || contains(list_, v)) continue;
    (credential ? credentials_ : list_).push_back(v);
  }
  if (credentials_.size() + list_.size() > kMaxSecrets) list_.erase(list_.begin(), list_.begin() + list_.size() / 2);
}

std::vector<std::string> secretSet::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out = credentials_;
  out.insert(out.end(), list_.begin(), list_.end());
  return out;
}

std::string redactLine(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& s : secrets) {
    if (s.size() >= kMinSecret) out = ReplaceAll(out, s, "<redacted>");
  }
  RE2::GlobalReplace(&out, keyValuePattern(), R"(\1 = "<redacted>")");
  RE2::GlobalReplace(&out, keyPattern(), "sk-<redacted>");
  return out;
}

Result<size_t> redactWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error("io: read/write on closed pipe"));
  partial_.append(data);
  size_t start = 0;
  std::optional<Error> failed;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (auto r = emit(std::string_view(partial_).substr(start, nl + 1 - start)); !r) {
      failed = r.error();
      start = nl + 1;
      break;
    }
  }
  partial_.erase(0, start);
  if (failed) return Fail(*failed);
  // A line this long goes out in pieces, so the buffer stays bounded.
  if (partial_.size() > kMaxPartialLine) {
    std::string piece;
    piece.swap(partial_);
    if (auto r = emit(piece); !r) return Fail(r.error());
  }
  return data.size();
}

Result<void> redactWriter::emit(std::string_view text) {
  const std::string line = redactLine(text, secrets_->snapshot());
  if (auto r = dst_->Write(line); !r) return Fail(r.error());
  return {};
}

Result<void> redactWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  std::optional<Error> failed;
  if (!partial_.empty()) {
    if (auto r = emit(partial_); !r) failed = r.error();
    partial_.clear();
  }
  auto closed = dst_->Close();
  if (failed) return Fail(*failed);
  return closed;
}

std::string logTailSummary(std::string_view path) {
  auto lines = logfile::LastLines(path, 40, 64 * 1024);
  if (!lines || lines->empty()) return "";
  std::vector<std::string> kept;
  for (const auto& line : *lines) {
    const std::string lower = ToLowerASCII(line);
    if (Contains(lower, "error") || Contains(lower, "fatal") || Contains(lower, "panic") || Contains(line, "失败") ||
        Contains(line, "错误")) {
      kept.emplace_back(TrimSpace(line));
    }
  }
  if (kept.empty()) {
    for (const auto& line : *lines) {
      const std::string_view t = TrimSpace(line);
      if (!t.empty() && !HasPrefix(t, "===")) kept.emplace_back(t);
    }
  }
  if (kept.size() > 3) kept.erase(kept.begin(), kept.end() - 3);
  std::string out = Join(kept, " | ");
  const size_t runes = RuneCount(out);
  if (runes > 400) {
    size_t pos = 0;
    for (size_t skip = runes - 400; skip > 0; --skip) pos += std::max<size_t>(DecodeRune(out, pos).size, 1);
    out.erase(0, pos);
  }
  return out;
}

}  // namespace deck::teamengine
