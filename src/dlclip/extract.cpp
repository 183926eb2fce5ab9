#include <array>
#include <set>

#include "base/strings.h"
#include "base/url.h"
#include "dlclip/dlclip.h"

namespace deck::dlclip {

namespace {

// The peer-to-peer family first: an earlier web prefix still wins by position.
constexpr std::array<std::string_view, 6> kPrefixes = {"magnet:?", "ed2k://", "thunder://",
                                                       "http://",  "https://", "ftp://"};
constexpr std::string_view kTrailing = ".,;:!?()[]{}'\"<>";

std::string asciiLower(std::string_view s) { return ToLowerASCII(s); }

// A web link pasted inside Chinese text ends at the first full-width mark.
std::string_view cutAtFullWidth(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if ((r.rune >= 0x3000 && r.rune <= 0x303F) || (r.rune >= 0xFF00 && r.rune <= 0xFFEF)) return s.substr(0, i);
    i += r.size ? r.size : 1;
  }
  return s;
}

}  // namespace

std::string linkInToken(std::string_view word) {
  const std::string lower = asciiLower(word);
  size_t best = std::string::npos;
  std::string_view chosen;
  for (auto p : kPrefixes) {
    size_t at = lower.find(p);
    if (at != std::string::npos && (best == std::string::npos || at < best)) {
      best = at;
      chosen = p;
    }
  }
  if (best == std::string::npos) return "";
  std::string_view cand = word.substr(best);
  if (chosen == "magnet:?") return Contains(std::string_view(lower).substr(best), "xt=") ? std::string(cand) : "";
  if (chosen == "ed2k://" || chosen == "thunder://") return std::string(cand);
  cand = cutAtFullWidth(cand);
  while (!cand.empty() && kTrailing.find(cand.back()) != std::string_view::npos) cand.remove_suffix(1);
  auto u = ParseURL(cand);
  if (!u || u->Hostname().empty()) return "";
  return std::string(cand);
}

std::vector<std::string> ExtractLinks(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  text = TruncateUTF8(text, kMaxScanBytes);
  size_t start = 0;
  while (start <= text.size() && out.size() < kMaxLinks) {
    size_t end = text.find_first_of("\r\n", start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    for (const auto& word : Fields(line)) {
      std::string link = linkInToken(word);
      if (link.empty() || link.size() > kMaxLinkBytes || !taken.insert(link).second) continue;
      out.push_back(std::move(link));
      if (out.size() >= kMaxLinks) break;
    }
  }
  return out;
}

std::vector<std::string> ReadLinks(const std::shared_ptr<Source>& src) {
  if (!src) return {};
  auto text = src->Text();
  if (!text) return {};
  return ExtractLinks(*text);
}

}  // namespace deck::dlclip
