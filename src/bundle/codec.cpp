#include "bundle/codec.h"

#include <zlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"

namespace deck::bundle {

using ojson = nlohmann::ordered_json;

ojson ToJSON(const Redaction& r) { return ojson{{"item", r.Item}, {"field", r.Field}, {"reason", r.Reason}}; }

namespace {

ojson redactionsJSON(const std::vector<Redaction>& list) {
  ojson out = ojson::array();
  for (const auto& r : list) out.push_back(ToJSON(r));
  return out;
}

}  // namespace

ojson ToJSON(const Export& e) {
  return ojson{{"bundle", ToJSON(e.bundle)},     {"redactions", redactionsJSON(e.redactions)},
               {"json", e.JSON},                 {"link", e.Link},
               {"jsonBytes", e.JSONBytes},       {"gzipBytes", e.GzipBytes},
               {"linkChars", e.LinkChars},       {"compressed", e.Compressed},
               {"fitsLink", e.FitsLink},         {"fitsQR", e.FitsQR}};
}

ojson ToJSON(const Inspection& in) {
  ojson risks = ojson::array();
  for (const auto& r : in.risks) risks.push_back(ojson{{"level", r.Level}, {"codes", r.Codes}});
  ojson warnings = ojson::array();
  for (const auto& w : in.warnings) warnings.push_back(w);
  return ojson{{"bundle", ToJSON(in.bundle)},
               {"risks", std::move(risks)},
               {"redactions", redactionsJSON(in.redactions)},
               {"warnings", std::move(warnings)}};
}

std::string Encode(const Bundle& b, bool indented) {
  return json::Marshal(ToJSON(b), {.indent = indented ? "  " : "", .escape_html = true});
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 31: a gzip wrapper; zlib writes no name, no comment and a zero time.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail(Error("gzip: cannot start the writer"));
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(Error("gzip: compression did not finish"));
  out.resize(written);
  return out;
}

std::string BuildLink(std::string_view payload) {
  return "deck://import?data=" + RawURLEncoding.Encode(payload) + "&type=bundle";
}

Result<Export> Prepare(const Identity& id, Time now, Bundle b) {
  b.V = kFormatVersion;
  b.Kind = std::string(kKind);
  if (b.CreatedAt.empty()) b.CreatedAt = FormatRFC3339(now);
  if (auto r = Validate(b); !r) return Fail(r.error());
  auto [clean, records] = Redact(b, id);
  if (auto r = Validate(clean); !r) return Fail(r.error());
  Export e;
  e.JSON = Encode(clean, true);
  if (e.JSON.size() > kMaxDocumentBytes) return Fail(errDocumentTooLarge());
  const std::string compact = Encode(clean, false);
  auto gz = Gzip(compact);
  if (!gz) return Fail(gz.error());
  e.Compressed = gz->size() < compact.size();
  e.Link = BuildLink(e.Compressed ? *gz : compact);
  e.JSONBytes = static_cast<int64_t>(compact.size());
  e.GzipBytes = static_cast<int64_t>(gz->size());
  e.LinkChars = static_cast<int64_t>(e.Link.size());
  e.FitsLink = e.Link.size() <= kMaxLinkChars;
  e.FitsQR = e.Link.size() <= kMaxQRChars;
  if (!e.FitsLink) e.Link.clear();
  e.bundle = std::move(clean);
  e.redactions = std::move(records);
  return e;
}

Result<Inspection> Inspect(std::string_view data, const Identity& id) {
  auto parsed = Parse(data);
  if (!parsed) return Fail(parsed.error());
  auto [clean, records] = Redact(parsed->bundle, id);
  Inspection in;
  for (const auto& it : clean.Items) in.risks.push_back(Assess(it));
  for (const auto& r : records) {
    if (r.Item < 0 || r.Item >= static_cast<int64_t>(in.risks.size())) continue;
    auto& codes = in.risks[static_cast<size_t>(r.Item)].Codes;
    if (std::find(codes.begin(), codes.end(), "redacted") == codes.end()) codes.push_back("redacted");
  }
  in.bundle = std::move(clean);
  in.redactions = std::move(records);
  in.warnings = std::move(parsed->warnings);
  return in;
}

}  // namespace deck::bundle
