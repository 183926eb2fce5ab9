/*
 * Turns a tool's connection record, a gateway address, a key and a model into an ordered list of
 * environment assignments. Plan first refuses tools that cannot be pointed at the gateway and then
 * addresses that are not usable URLs, so the later steps can rely on a known protocol and a real
 * host. EndpointFor, ModelValue and Mask then compute the address, the model name and the
 * displayed key, and Assign wraps each value with its role. The functions keep no state between
 * calls.
 */
#include "toolreg/connect.h"

#include <array>

#include "base/strings.h"

namespace deck::toolreg {

namespace {

constexpr std::array<std::string_view, 4> kGatewayProtocols{"anthropic", "openai-chat", "openai-responses", "gemini"};
constexpr std::array<std::string_view, 5> kSharedPrefixes{"OPENAI_", "ANTHROPIC_", "GEMINI_", "GOOGLE_", "LLM_"};
constexpr std::string_view kDefaultHint = "不支持自定义端点,只能使用官方托管模型";

bool IsGatewayProtocol(std::string_view p) {
  for (auto g : kGatewayProtocols) {
    if (g == p) return true;
  }
  return false;
}

// Decided by prefix alone: LLM_MODEL is shared, GOOSE_PROVIDER is not.
bool IsShared(std::string_view name) {
  for (auto p : kSharedPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// An empty string passes, which is what lets HTTPURLWithHost accept an address without a port.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether text is an http or https URL with a host, read the way a URL
// parser reads it: a scheme, "//", an authority whose host is not empty and
// whose port (if any) is numeric, and no control characters or blanks.
bool HTTPURLWithHost(std::string_view text) {
  // The byte is read as unsigned because a plain char may be signed, and the bytes of non-ASCII
  // text would then be negative and fall below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // For "localhost:19090" the text before the first colon is "localhost", so an address without a
  // scheme fails the scheme test below.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = ToLowerASCII(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info goes before the port is looked for; "u:p@h" becomes "h", and its colon cannot be
  // mistaken for a port separator.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Bracketed hosts contain colons themselves, so they must be split at the bracket: "[::1]:19090"
  // gives host "::1" and port "19090".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return false;
      port = after.substr(1);
    }
  } else if (const auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (host.empty() || !IsDigits(port)) return false;
  for (char c : host) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}')
      return false;
  }
  return true;
}

// Works on decoded characters, because cutting at a byte count could split a multi-byte one.
std::string FirstRunes(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    const auto d = DecodeRune(s, i);
    AppendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

std::string LastRunes(std::string_view s, std::size_t n) {
  std::vector<char32_t> runes;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = DecodeRune(s, i);
    runes.push_back(d.rune);
    i += d.size;
  }
  std::string out;
  for (std::size_t k = runes.size() > n ? runes.size() - n : 0; k < runes.size(); ++k) AppendRune(out, runes[k]);
  return out;
}

EnvAssignment Assign(std::string name, std::string value, std::string role) {
  EnvAssignment a;
  a.name = std::move(name);
  // Copied before value is moved from on the next step. For the same reason the prefix test reads
  // a.name and not the emptied parameter.
  a.masked = value;
  a.value = std::move(value);
  a.role = std::move(role);
  a.shared = IsShared(a.name);
  return a;
}

}  // namespace

std::string EndpointFor(std::string_view protocol, std::string_view base_url_mode, std::string_view gateway_url) {
  std::string base(TrimRight(TrimSpace(gateway_url), "/"));
  if (base.size() > 2 && base.ends_with("/v1")) base.resize(base.size() - 3);
  if (base_url_mode == "v1") return base + "/v1";
  if (base_url_mode == "origin") return base;
  if (protocol == "openai-chat" || protocol == "openai-responses") return base + "/v1";
  return base;
}

std::string ModelValue(const ConnectSpec& spec, std::string_view model) {
  std::string m(TrimSpace(model));
  if (m.empty()) return m;
  if (!spec.model_prefix.empty() && !m.starts_with(spec.model_prefix)) m = spec.model_prefix + m;
  return m;
}

std::string Mask(std::string_view secret) {
  const std::size_t n = RuneCount(secret);
  // The shown ends never overlap: 13 characters show 4 + 4 and drop 5, 18 characters show 10 + 4
  // and drop 4.
  if (n == 0) return "";
  if (n <= 12) return "••••";
  if (n <= 17) return FirstRunes(secret, 4) + "…" + LastRunes(secret, 4);
  return FirstRunes(secret, 10) + "…" + LastRunes(secret, 4);
}

Result<std::vector<EnvAssignment>> Plan(const Tool& tool, std::string_view gateway_url, std::string_view key,
                                        std::string_view model) {
  const ConnectSpec& spec = tool.connect;
  if (!spec.supported || !IsGatewayProtocol(spec.protocol) || spec.base_url_env.empty()) {
    const std::string hint = spec.config_hint.empty() ? std::string(kDefaultHint) : spec.config_hint;
    return Fail(Error{"connect-unsupported", tool.name + " 不能用环境变量直接接入网关", hint}.ToError());
  }
  // Validated after trimming, as EndpointFor trims too; the error message quotes the address as it
  // was given.
  if (!HTTPURLWithHost(TrimSpace(gateway_url))) {
    return Fail(Error{"gateway-off", "网关地址无效:" + std::string(gateway_url), ""}.ToError());
  }
  std::vector<EnvAssignment> plan;
  plan.push_back(Assign(spec.base_url_env, EndpointFor(spec.protocol, spec.base_url_mode, gateway_url), "base-url"));
  if (!spec.key_env.empty()) {
    // Assign copies the value into masked, so the key's copy has to be replaced here before the
    // entry joins the plan.
    EnvAssignment k = Assign(spec.key_env, std::string(key), "key");
    k.masked = Mask(key);
    k.secret = true;
    plan.push_back(std::move(k));
  }
  if (!spec.model_env.empty()) {
    if (std::string m = ModelValue(spec, model); !m.empty()) plan.push_back(Assign(spec.model_env, m, "model"));
  }
  for (const auto& pair : spec.fixed_env) plan.push_back(Assign(pair.name, pair.value, "fixed"));
  return plan;
}

}  // namespace deck::toolreg
