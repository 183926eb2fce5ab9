// The memory server's proof that it holds the API key this machine gave it
// at launch, checked before a process on a loopback port is treated as our
// own server. The key never travels: the server answers a fresh nonce with an
// HMAC keyed by it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace deck::platform::http {
class Client;
}

namespace deck::recallo {

// The protocol label both the server and this program carry (17 bytes).
inline constexpr std::string_view kHealthLabel = "recallo-health/v1";

// "recallo: the health response carries no proof that the peer holds the API key"
const Error& ErrNoProof();
// "recallo: the health response proof does not match: the peer is not this machine's sidecar"
const Error& ErrProofMismatch();

// Lower-case hex HMAC-SHA256, keyed with the API key, of the label, one zero
// byte and the nonce text.
std::string HealthProof(std::string_view api_key, std::string_view nonce);

// Asks base_url/health for a proof of a new nonce. hc may be null (the
// process-wide default transport). The context bounds the request; nothing
// here sets a time limit of its own.
Result<void> VerifyHealth(const Context& ctx, const platform::http::Client* hc, std::string_view base_url,
                          std::string_view api_key);

// err with every occurrence of key replaced by "***", as a new plain error;
// err itself when the key is empty or not in its text.
Error stripSecret(const Error& err, std::string_view key);

}  // namespace deck::recallo
