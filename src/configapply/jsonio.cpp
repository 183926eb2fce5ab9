#include "configapply/jsonio.h"

#include "base/strings.h"

namespace deck::configapply::jsonio {

const Json* Find(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  if (it != j.end()) return &it.value();
  for (auto i = j.begin(); i != j.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

void TypeError(std::string_view key, std::string_view want) {
  throw std::runtime_error("json: field " + std::string(key) + " wants " + std::string(want));
}

void Read(const Json& j, std::string_view key, std::string& out) {
  const Json* v = Find(j, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) TypeError(key, "string");
  out = v->get<std::string>();
}

void Read(const Json& j, std::string_view key, bool& out) {
  const Json* v = Find(j, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) TypeError(key, "boolean");
  out = v->get<bool>();
}

void Read(const Json& j, std::string_view key, uint32_t& out) {
  const Json* v = Find(j, key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_unsigned() && v->get<uint64_t>() <= UINT32_MAX) {
    out = static_cast<uint32_t>(v->get<uint64_t>());
    return;
  }
  if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= UINT32_MAX) {
    out = static_cast<uint32_t>(v->get<int64_t>());
    return;
  }
  TypeError(key, "unsigned 32-bit integer");
}

void Read(const Json& j, std::string_view key, int& out) {
  const Json* v = Find(j, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number_integer() || v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX) {
    TypeError(key, "integer");
  }
  out = static_cast<int>(v->get<int64_t>());
}

void Read(const Json& j, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Find(j, key);
  out.clear();
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) TypeError(key, "array");
  for (const auto& item : *v) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) TypeError(key, "array of strings");
    out.push_back(item.get<std::string>());
  }
}

namespace {
template <class T, class F>
void ReadMap(const Json& j, std::string_view key, std::map<std::string, T>& out, F convert) {
  const Json* v = Find(j, key);
  out.clear();
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) TypeError(key, "object");
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = convert(it.value());
}
}  // namespace

void Read(const Json& j, std::string_view key, std::map<std::string, std::string>& out) {
  ReadMap(j, key, out, [&](const Json& x) {
    if (x.is_null()) return std::string();
    if (!x.is_string()) TypeError(key, "map of strings");
    return x.get<std::string>();
  });
}

void Read(const Json& j, std::string_view key, std::map<std::string, bool>& out) {
  ReadMap(j, key, out, [&](const Json& x) {
    if (x.is_null()) return false;
    if (!x.is_boolean()) TypeError(key, "map of booleans");
    return x.get<bool>();
  });
}

void Read(const Json& j, std::string_view key, std::map<std::string, uint32_t>& out) {
  ReadMap(j, key, out, [&](const Json& x) {
    Json wrap = Json::object();
    wrap["v"] = x;
    uint32_t n = 0;
    Read(wrap, "v", n);
    return n;
  });
}

}  // namespace deck::configapply::jsonio
