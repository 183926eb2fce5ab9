#include "gateway/newturn.h"

#include "base/rawjson.h"

namespace deck::gateway {

bool chatNewTurn(std::string_view body) {
  auto v = json::ParseValue(body);
  if (!v || !v->is_object()) return false;
  const json::Value* msgs = v->FindLast("messages");
  if (msgs == nullptr || !msgs->is_array() || msgs->items().empty()) return false;
  const json::Value* role = msgs->items().back().FindLast("role");
  return role != nullptr && role->is_string() && role->text() == "user";
}

}  // namespace deck::gateway
