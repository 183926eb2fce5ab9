#include "workstation/block.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::workstation {

namespace {

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 32 || !(id[0] >= 'a' && id[0] <= 'z')) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

size_t count(std::string_view s, std::string_view part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string_view::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

std::string StartMarker(std::string_view id) { return "<!-- kavra-deck:" + std::string(id) + ":start -->"; }
std::string EndMarker(std::string_view id) { return "<!-- kavra-deck:" + std::string(id) + ":end -->"; }

Result<void> ValidateBlock(std::string_view id, std::string_view block) {
  if (!validID(id)) return Fail(Errorf("invalid block id %q", id));
  const std::string_view b = TrimSpace(block);
  const std::string start = StartMarker(id), end = EndMarker(id);
  if (!b.starts_with(start) || !b.ends_with(end)) {
    return Fail(Errorf("block must start with %s and end with %s", start, end));
  }
  if (count(b, start) > 1 || count(b, end) > 1) return Fail(Error("block contains nested markers"));
  return {};
}

Result<std::string> UpsertBlock(std::string_view content, std::string_view id, std::string_view block) {
  if (auto r = ValidateBlock(id, block); !r) return Fail(r.error());
  std::string b(TrimSpace(block));
  const bool crlf = content.find("\r\n") != std::string_view::npos;
  const std::string nl = crlf ? "\r\n" : "\n";
  if (crlf) b = ReplaceAll(ReplaceAll(b, "\r\n", "\n"), "\n", "\r\n");
  const std::string start = StartMarker(id), end = EndMarker(id);
  const size_t at = content.find(start);
  if (at == std::string_view::npos) {
    if (TrimSpace(content).empty()) return b + nl;
    std::string sep;
    if (content.ends_with(nl + nl)) sep = "";
    else if (content.ends_with(nl)) sep = nl;
    else sep = nl + nl;
    return std::string(content) + sep + b + nl;
  }
  const size_t stop = content.find(end, at);
  if (stop == std::string_view::npos) {
    return Fail(Errorf("found %s without a matching %s; fix the file by hand first", start, end));
  }
  return std::string(content.substr(0, at)) + b + std::string(content.substr(stop + end.size()));
}

bool HasBlock(std::string_view content, std::string_view id) {
  return content.find(StartMarker(id)) != std::string_view::npos &&
         content.find(EndMarker(id)) != std::string_view::npos;
}

}  // namespace deck::workstation
