#include "recallo/health.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/client.h"

namespace deck::recallo {

namespace {

constexpr size_t kHealthBodyLimit = 4096;

// Reads at most limit bytes of the body; what was read before a failure is lost.
Result<std::string> ReadUpTo(platform::http::ClientResponse& resp, size_t limit) {
  std::string out;
  char buf[1024];
  while (out.size() < limit) {
    auto n = resp.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

const Error& ErrNoProof() {
  static const Error& e = *new Error("recallo: the health response carries no proof that the peer holds the API key");
  return e;
}

const Error& ErrProofMismatch() {
  static const Error& e = *new Error("recallo: the health response proof does not match: the peer is not this machine's sidecar");
  return e;
}

std::string HealthProof(std::string_view api_key, std::string_view nonce) {
  std::string msg(kHealthLabel);
  msg.push_back('\0');
  msg.append(nonce);
  return DigestHex(HmacSha256(api_key, msg));
}

Error stripSecret(const Error& err, std::string_view key) {
  if (key.empty() || !Contains(err.message(), key)) return err;
  return Error(ReplaceAll(err.message(), key, "***"));
}

Result<void> VerifyHealth(const Context& ctx, const platform::http::Client* hc, std::string_view base_url,
                          std::string_view api_key) {
  if (api_key.empty()) return Fail("recallo: no API key to verify the sidecar with");
  auto raw = RandomBytes(16);
  if (!raw) return Fail(Errorf("recallo: generate a health nonce: %w", raw.error()));
  const std::string nonce = HexEncode(*raw);

  platform::http::ClientRequest req;
  req.method = "GET";
  req.url = std::string(TrimRight(base_url, "/")) + "/health?nonce=" + QueryEscape(nonce);
  req.header.Set("Accept", "application/json");
  req.cancel = ctx.token();
  if (auto left = ctx.Remaining()) {
    if (left->count() == 0) return Fail(*ctx.Err());
    req.timeout = *left;
  }
  const platform::http::Client fallback;
  auto resp = (hc ? *hc : fallback).Do(req);
  if (!resp) return Fail(stripSecret(resp.error(), api_key));
  auto& r = **resp;
  if (r.status < 200 || r.status > 299) {
    r.Close();
    return Fail(Sprintf("recallo: health check: HTTP %d", r.status));
  }
  auto body = ReadUpTo(r, kHealthBodyLimit);
  r.Close();
  if (!body) return Fail(stripSecret(body.error(), api_key));

  const Error not_sidecar("recallo: health check: not a recallo sidecar");
  auto doc = json::Unmarshal(*body);
  if (!doc || !doc->is_object()) return Fail(not_sidecar);
  // As a decoder into {status, proof} strings would read them.
  const auto* status = json::MemberValue(*doc, "status");
  const auto* proof = json::MemberValue(*doc, "proof");
  if ((status && !status->is_string()) || (proof && !proof->is_string())) return Fail(not_sidecar);
  if (!status || status->get<std::string>() != "ok") return Fail(not_sidecar);
  const std::string got = proof ? proof->get<std::string>() : std::string();
  if (got.empty()) return Fail(ErrNoProof());

  auto received = HexDecode(ToLowerASCII(TrimSpace(got)));
  auto want = HexDecode(HealthProof(api_key, nonce));
  if (!received || !want || !ConstantTimeEqual(*received, *want)) return Fail(ErrProofMismatch());
  return {};
}

}  // namespace deck::recallo
