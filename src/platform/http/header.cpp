#include "platform/http/header.h"

#include <algorithm>

namespace deck::platform::http {

namespace {
bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}
}  // namespace

namespace {
void Canonicalize(std::string& key) {
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return;
  }
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = (c == '-');
  }
}
}  // namespace

std::string Header::CanonicalKey(std::string_view key) {
  std::string out(key);
  Canonicalize(out);
  return out;
}

std::string Header::Get(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, key)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, key); });
}

void Header::Set(std::string_view key, std::string value) {
  Del(key);
  fields_.emplace_back(CanonicalKey(key), std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  fields_.emplace_back(CanonicalKey(key), std::move(value));
}

void Header::AddOwned(std::string key, std::string value) {
  Canonicalize(key);
  fields_.emplace_back(std::move(key), std::move(value));
}

void Header::Del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, key); });
}

}  // namespace deck::platform::http
