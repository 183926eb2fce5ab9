#include "frp/deploy/sshkey.h"

#include <libssh/libssh.h>

#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "base/strings.h"

namespace deck::frp::deploy {

namespace {

// The type and the lines of the first PEM block ("" when there is none).
struct Block {
  std::string type;
  std::vector<std::string> lines;  // between the markers, trimmed
};

Block firstBlock(std::string_view text) {
  Block b;
  bool inside = false;
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (!inside) {
      if (HasPrefix(line, "-----BEGIN ") && HasSuffix(line, "-----") && line.size() > 16) {
        b.type = std::string(line.substr(11, line.size() - 16));
        inside = true;
      }
      continue;
    }
    if (HasPrefix(line, "-----END ")) break;
    b.lines.emplace_back(line);
  }
  return b;
}

// The cipher name of an OpenSSH key body ("openssh-key-v1\0", then a length
// and the name); empty when the body is not one.
std::string opensshCipher(const std::vector<std::string>& lines) {
  std::string body;
  for (const auto& l : lines) body += l;
  auto raw = StdEncoding.Decode(body);
  if (!raw) return "";
  static constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (raw->size() < kMagic.size() + 4 || std::string_view(*raw).substr(0, kMagic.size()) != kMagic) return "";
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data()) + kMagic.size();
  const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  if (raw->size() < kMagic.size() + 4 + n) return "";
  return raw->substr(kMagic.size() + 4, n);
}

}  // namespace

const Error& ErrPrivateKeyEncrypted() {
  static const Error& e = *new Error("private key is encrypted, passphrase required");
  return e;
}

bool privateKeyEncrypted(std::string_view key) {
  const Block b = firstBlock(key);
  if (b.type == "ENCRYPTED PRIVATE KEY") return true;
  if (b.type == "OPENSSH PRIVATE KEY") {
    const std::string cipher = opensshCipher(b.lines);
    return !cipher.empty() && cipher != "none";
  }
  for (const auto& l : b.lines) {
    if (l.empty()) break;  // the headers end at the first empty line
    if (HasPrefix(l, "Proc-Type:") && Contains(l, "ENCRYPTED")) return true;
  }
  return false;
}

Result<void> CheckPrivateKey(std::string_view key, std::string_view passphrase) {
  // libssh's answer does not say why an import failed, so an encrypted key
  // without passphrase is recognised from its text first.
  if (passphrase.empty() && privateKeyEncrypted(key)) return Fail(ErrPrivateKeyEncrypted());
  if (firstBlock(key).type.empty()) return Fail("ssh: no key found");
  const std::string text(key);
  const std::string pass(passphrase);
  ssh_key parsed = nullptr;
  const int rc = ssh_pki_import_privkey_base64(text.c_str(), pass.empty() ? nullptr : pass.c_str(), nullptr,
                                               nullptr, &parsed);
  ssh_key_free(parsed);
  if (rc != SSH_OK) {
    return Fail(passphrase.empty() ? "ssh: the private key could not be decoded"
                                   : "ssh: the private key could not be decoded with this passphrase");
  }
  return {};
}

}  // namespace deck::frp::deploy
