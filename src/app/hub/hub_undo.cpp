// Undo of the hub console's channel and token writes from their recorded
// state. An entry is undone only against the hub it was recorded on: after a
// switch of hub the same id may name an unrelated record.
#include "app/app_audit_undo.h"
#include "app/hub/register.h"
#include "base/fmt.h"

namespace deck::app::hubconsole {

namespace {

// The client for an undo, refused when the configured hub is not the one the
// entry was recorded on.
Result<ClientPtr> undoClient(const audit::Entry& e) {
  auto client = hubClientFactory();
  if (!client) return Fail(wrapHubClientErr(client.error()));
  if (e.after && e.after->is_object()) {
    auto it = e.after->find(std::string(kHubURLMember));
    if (it != e.after->end() && it->is_string() && it->get<std::string>() != (*client)->baseURL()) {
      return Fail(Errorf("undo %s: recorded on hub %s, the configured hub is %s", e.operation,
                         it->get<std::string>(), (*client)->baseURL()));
    }
  }
  return client;
}

Json without(Json record, std::initializer_list<const char*> keys) {
  for (const char* k : keys) record.erase(k);
  return record;
}

// The record's name for a failure message, as the hub holds it.
std::string nameOf(const Json& record) {
  auto it = record.find("name");
  if (it == record.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

using Send = std::function<Result<void>(const admin::Client&, const Context&, const Json&)>;

audit::UndoFunc single(std::string op, Send send) {
  return [op, send](const audit::Entry& e) -> Result<void> {
    auto before = decodeMap(e.before);
    if (!before) return Fail(Errorf("undo %s: missing Before snapshot", op));
    auto client = undoClient(e);
    if (!client) return Fail(client.error());
    return send(**client, hubContext(), *before);
  };
}

audit::UndoFunc batch(std::string op, std::string kind, Send send) {
  return [op, kind, send](const audit::Entry& e) -> Result<void> {
    auto before = decodeMapSlice(e.before);
    if (!before || before->empty()) return Fail(Errorf("undo %s: missing Before snapshots", op));
    auto client = undoClient(e);
    if (!client) return Fail(client.error());
    const Context ctx = hubContext();
    for (const Json& record : *before) {
      if (auto r = send(**client, ctx, record); !r) {
        return Fail(Errorf("re-create %s %q: %w", kind, nameOf(record), r.error()));
      }
    }
    return {};
  };
}

Result<void> recreateChannel(const admin::Client& c, const Context& ctx, const Json& channel) {
  return c.AddChannel(ctx, without(channel, {"id", "created_time"}));
}

Result<void> recreateToken(const admin::Client& c, const Context& ctx, const Json& token) {
  return c.AddToken(ctx, without(token, {"id", "created_time", "accessed_time", "key"}));
}

}  // namespace

std::vector<std::pair<std::string, audit::UndoFunc>> hubUndoHandlers() {
  std::vector<std::pair<std::string, audit::UndoFunc>> out;
  out.emplace_back("channel.update",
                   single("channel.update", [](const admin::Client& c, const Context& ctx, const Json& channel) {
                     return c.UpdateChannel(ctx, channel);
                   }));
  out.emplace_back("channel.delete", single("channel.delete", recreateChannel));
  out.emplace_back("channel.delete_batch", batch("channel.delete_batch", "channel", recreateChannel));
  // The journal holds the key masked: writing it back would break the token,
  // so the record goes back without it and the hub keeps the key it has.
  out.emplace_back("token.update",
                   single("token.update", [](const admin::Client& c, const Context& ctx, const Json& token) {
                     return c.UpdateToken(ctx, without(token, {"key"}));
                   }));
  out.emplace_back("token.delete", single("token.delete", recreateToken));
  out.emplace_back("token.delete_batch", batch("token.delete_batch", "token", recreateToken));
  return out;
}

}  // namespace deck::app::hubconsole
