// Members of a JSON object read the way the page's and the files' decoder
// reads them: the exact key first, then one equal ignoring case; an absent
// or null member leaves the value alone; a member of another type throws
// std::runtime_error naming it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace deck::frp::jsonread {

void String(const nlohmann::ordered_json& obj, std::string_view key, std::string& out);
void Bool(const nlohmann::ordered_json& obj, std::string_view key, bool& out);
void Int(const nlohmann::ordered_json& obj, std::string_view key, int64_t& out);

}  // namespace deck::frp::jsonread
