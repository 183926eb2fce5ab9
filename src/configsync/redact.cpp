#include "configsync/redact.h"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace deck::configsync {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 18> kNames = {
    "apikey",    "api_key",  "anthropicapikey", "openaikey",     "openaiapikey", "authclientid",
    "admintoken", "usertoken", "secret",          "secretkey",     "password",     "token",
    "authorization", "proxy-authorization", "x-api-key", "privatekey", "private_key", "apikeyb64"};
constexpr std::array<std::string_view, 5> kEndings = {"apikey", "api_key", "token", "secret", "_headers"};

bool endsLonger(std::string_view key, std::string_view ending) {
  return key.size() > ending.size() && key.substr(key.size() - ending.size()) == ending;
}

// Header maps carry credentials under any name (X-Goog-Api-Key, Cookie).
bool isHeaderMap(std::string_view key) { return endsLonger(ToLowerASCII(key), "_headers"); }

void walk(Json& v, bool under_headers) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      Json& member = it.value();
      if ((under_headers || shouldRedactKey(it.key())) && member.is_string() && !member.get<std::string>().empty()) {
        member = std::string(kRedactedMarker);
        continue;
      }
      walk(member, under_headers || isHeaderMap(it.key()));
    }
  } else if (v.is_array()) {
    for (Json& e : v) {
      if (under_headers && e.is_string() && !e.get<std::string>().empty()) {
        e = std::string(kRedactedMarker);
      } else {
        walk(e, under_headers);
      }
    }
  }
}

// Numbers come out as a double would print them: whole values as integers.
void throughDouble(Json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.007199254740992e15) {
      v = static_cast<int64_t>(d);
    } else {
      v = d;
    }
    return;
  }
  if (v.is_structured()) {
    for (Json& e : v) throughDouble(e);
  }
}

bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// The end of a quoted value starting at `i` (one past its closing quote), or npos.
size_t quotedEnd(std::string_view s, size_t i) {
  const char q = s[i];
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (q == '"' && s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == q) return j + 1;
  }
  return std::string_view::npos;
}

// A multi-line string opened on this line and not closed on it.
std::optional<std::string_view> opensMultiline(std::string_view value) {
  for (std::string_view delim : {std::string_view("\"\"\""), std::string_view("'''")}) {
    if (HasPrefix(value, delim) && value.find(delim, 3) == std::string_view::npos) return delim;
  }
  return std::nullopt;
}

}  // namespace

std::string unquoteKey(std::string_view key) {
  std::string_view k = TrimSpace(key);
  while (!k.empty() && (k.front() == '"' || k.front() == '\'')) k.remove_prefix(1);
  while (!k.empty() && (k.back() == '"' || k.back() == '\'')) k.remove_suffix(1);
  return std::string(k);
}

bool shouldRedactKey(std::string_view key) {
  const std::string k = ToLowerASCII(key);
  for (std::string_view n : kNames) {
    if (k == n) return true;
  }
  for (std::string_view e : kEndings) {
    if (endsLonger(k, e)) return true;
  }
  return false;
}

void redactValue(Json& v) { walk(v, false); }

std::optional<std::string> redactJSON(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  throughDouble(doc);
  redactValue(doc);
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // not UTF-8
  }
}

std::string redactInlineAssign(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    // optional quote, key, optional quote, "=", a quoted value
    size_t j = i;
    if (line[j] == '"' || line[j] == '\'') ++j;
    const size_t key_start = j;
    while (j < line.size() && keyChar(line[j])) ++j;
    const size_t key_end = j;
    if (key_end == key_start) {
      out += line[i++];
      continue;
    }
    if (j < line.size() && (line[j] == '"' || line[j] == '\'')) ++j;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    if (j >= line.size() || line[j] != '=') {
      out += line[i++];
      continue;
    }
    ++j;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    if (j >= line.size() || (line[j] != '"' && line[j] != '\'')) {
      out += line[i++];
      continue;
    }
    const size_t value_end = quotedEnd(line, j);
    if (value_end == std::string_view::npos) {
      out += line[i++];
      continue;
    }
    out.append(line.substr(i, j - i));
    const std::string_view value = line.substr(j, value_end - j);
    const bool empty = value.size() == 2;
    if (shouldRedactKey(line.substr(key_start, key_end - key_start)) && !empty) {
      out += '"' + std::string(kRedactedMarker) + '"';
    } else {
      out.append(value);
    }
    i = value_end;
  }
  return out;
}

std::string redactTOMLLines(std::string_view text) {
  std::vector<std::string> out;
  const std::vector<std::string> lines = Split(text, "\n");
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const std::string_view t = TrimSpace(line);
    const size_t eq = t.find('=');
    if (t.empty() || t.front() == '#' || eq == std::string_view::npos) {
      out.push_back(line);
      continue;
    }
    const std::string key = unquoteKey(t.substr(0, eq));
    const std::string_view value = TrimSpace(t.substr(eq + 1));
    const bool sensitive = shouldRedactKey(key);
    if (HasPrefix(value, "{") || (!sensitive && t.find('{') != std::string_view::npos)) {
      out.push_back(redactInlineAssign(line));
      continue;
    }
    if (!sensitive) {
      out.push_back(line);
      continue;
    }
    size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    out.push_back(line.substr(0, indent) + key + " = \"" + std::string(kRedactedMarker) + "\"");
    // A multi-line secret goes whole, up to its closing delimiter.
    if (auto delim = opensMultiline(value)) {
      while (n + 1 < lines.size() && lines[n + 1].find(*delim) == std::string::npos) ++n;
      if (n + 1 < lines.size()) ++n;
    }
  }
  return Join(out, "\n");
}

std::string redactSnapshot(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return redactTOMLLines(text);
  auto content = doc.find("content");
  if (content == doc.end() || !content->is_string()) {
    throughDouble(doc);
    redactValue(doc);
    return doc.dump(2);
  }
  const std::string inner = content->get<std::string>();
  std::optional<std::string> as_json = redactJSON(inner);
  *content = as_json ? *as_json : redactTOMLLines(inner);
  throughDouble(doc);
  redactValue(doc);
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return redactTOMLLines(text);
  }
}

}  // namespace deck::configsync
