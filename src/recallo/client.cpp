#include "recallo/client.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/client.h"
#include "recallo/health.h"

namespace deck::recallo {

using J = nlohmann::ordered_json;

namespace {

constexpr size_t kErrorBodyLimit = 65536;
constexpr size_t kSuccessBodyLimit = 67108864;  // 64 MiB
constexpr size_t kClipBytes = 200;

// ---- decoding, the way a record decoder reads JSON ----

// Collects the first type mismatch; decoding goes on past it.
struct Dec {
  std::optional<Error> err;
  void mismatch(std::string_view key, const J& v, std::string_view want) {
    if (!err) err = Error(Sprintf("json: cannot unmarshal %s into field %q of type %s", v.type_name(), key, want));
  }
};

void read(Dec& d, std::string_view key, const J& v, std::string& out) {
  if (v.is_string()) out = v.get<std::string>();
  else d.mismatch(key, v, "string");
}
void read(Dec& d, std::string_view key, const J& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out = static_cast<int64_t>(u);
    else d.mismatch(key, v, "int64");
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
  } else {
    d.mismatch(key, v, "int64");
  }
}
void read(Dec& d, std::string_view key, const J& v, bool& out) {
  if (v.is_boolean()) out = v.get<bool>();
  else d.mismatch(key, v, "bool");
}
void read(Dec& d, std::string_view key, const J& v, Time& out) {
  if (!v.is_string()) return d.mismatch(key, v, "time");
  auto t = ParseRFC3339(v.get<std::string>());
  if (t) out = *t;
  else if (!d.err) d.err = t.error();
}
void read(Dec& d, std::string_view key, const J& v, std::map<std::string, int64_t>& out) {
  if (!v.is_object()) return d.mismatch(key, v, "map");
  for (const auto& [k, item] : v.items()) {
    int64_t n = 0;
    if (!item.is_null()) read(d, key, item, n);
    out[k] = n;
  }
}

// The records' fields, defined below.
void decodeFields(Dec& d, const J& j, Message& m);
void decodeFields(Dec& d, const J& j, AppendRequest& m);
void decodeFields(Dec& d, const J& j, AppendResponse& m);
void decodeFields(Dec& d, const J& j, Conversation& m);
void decodeFields(Dec& d, const J& j, Snippet& m);
void decodeFields(Dec& d, const J& j, SearchResult& m);
void decodeFields(Dec& d, const J& j, DeleteConversationResult& m);
void decodeFields(Dec& d, const J& j, ClearResult& m);
void decodeFields(Dec& d, const J& j, RebuildResult& m);
void decodeFields(Dec& d, const J& j, Item& m);
void decodeFields(Dec& d, const J& j, NewItem& m);
void decodeFields(Dec& d, const J& j, ItemPatch& m);
void decodeFields(Dec& d, const J& j, DeleteResult& m);
void decodeFields(Dec& d, const J& j, Instruction& m);
void decodeFields(Dec& d, const J& j, InstructionResult& m);
void decodeFields(Dec& d, const J& j, Settings& m);
void decodeFields(Dec& d, const J& j, RunInfo& m);
void decodeFields(Dec& d, const J& j, SynthesisStatus& m);
void decodeFields(Dec& d, const J& j, PersonalStatus& m);
void decodeFields(Dec& d, const J& j, SynthesizeResult& m);
void decodeFields(Dec& d, const J& j, ContextResult& m);
void decodeFields(Dec& d, const J& j, ImportPromptResult& m);
void decodeFields(Dec& d, const J& j, ImportRequest& m);
void decodeFields(Dec& d, const J& j, ParsedLine& m);
void decodeFields(Dec& d, const J& j, ImportResult& m);
void decodeFields(Dec& d, const J& j, ExportDocument& m);
void decodeFields(Dec& d, const J& j, ResetResult& m);
void decodeFields(Dec& d, const J& j, EngineStatus& m);

// A record: an object whose keys are read into its fields.
template <class T>
void read(Dec& d, std::string_view key, const J& v, T& out) {
  if (!v.is_object()) return d.mismatch(key, v, "object");
  decodeFields(d, v, out);
}

template <class T>
void read(Dec& d, std::string_view key, const J& v, std::vector<T>& out) {
  if (!v.is_array()) return d.mismatch(key, v, "list");
  out.clear();
  for (const auto& item : v) {
    T x{};
    if (!item.is_null()) read(d, key, item, x);
    out.push_back(std::move(x));
  }
}

// An absent or null key leaves the value as it is.
template <class T>
void field(Dec& d, const J& obj, std::string_view key, T& out) {
  if (const J* v = json::MemberValue(obj, key)) read(d, key, *v, out);
}
// An optional becomes present only for a non-null value.
template <class T>
void field(Dec& d, const J& obj, std::string_view key, std::optional<T>& out) {
  const J* v = json::MemberValue(obj, key);
  if (v == nullptr) {
    out.reset();
    return;
  }
  T x{};
  read(d, key, *v, x);
  out = std::move(x);
}

// ---- the records' fields ----

void decodeFields(Dec& d, const J& j, Message& m) {
  field(d, j, "id", m.ID);
  field(d, j, "role", m.Role);
  field(d, j, "ts", m.TS);
  field(d, j, "text", m.Text);
}
void decodeFields(Dec& d, const J& j, AppendRequest& m) {
  field(d, j, "source", m.Source);
  field(d, j, "project", m.Project);
  field(d, j, "title", m.Title);
  field(d, j, "messages", m.Messages);
}
void decodeFields(Dec& d, const J& j, AppendResponse& m) {
  field(d, j, "conversation_id", m.ConversationID);
  field(d, j, "accepted", m.Accepted);
  field(d, j, "duplicates", m.Duplicates);
  field(d, j, "message_count", m.MessageCount);
}
void decodeFields(Dec& d, const J& j, Conversation& m) {
  field(d, j, "conversation_id", m.ConversationID);
  field(d, j, "source", m.Source);
  field(d, j, "project", m.Project);
  field(d, j, "title", m.Title);
  field(d, j, "first_at", m.FirstAt);
  field(d, j, "last_at", m.LastAt);
  field(d, j, "message_count", m.MessageCount);
}
void decodeFields(Dec& d, const J& j, Snippet& m) {
  field(d, j, "message_id", m.MessageID);
  field(d, j, "role", m.Role);
  field(d, j, "ts", m.TS);
  field(d, j, "text", m.Text);
}
void decodeFields(Dec& d, const J& j, SearchResult& m) {
  field(d, j, "conversation_id", m.ConversationID);
  field(d, j, "title", m.Title);
  field(d, j, "project", m.Project);
  field(d, j, "last_at", m.LastAt);
  field(d, j, "snippets", m.Snippets);
}
void decodeFields(Dec& d, const J& j, DeleteConversationResult& m) {
  field(d, j, "conversation_id", m.ConversationID);
  field(d, j, "erased_rows", m.ErasedRows);
  field(d, j, "items_removed", m.ItemsRemoved);
  field(d, j, "receipt_id", m.ReceiptID);
}
void decodeFields(Dec& d, const J& j, ClearResult& m) {
  field(d, j, "conversations_removed", m.ConversationsRemoved);
  field(d, j, "erased_rows", m.ErasedRows);
  field(d, j, "items_removed", m.ItemsRemoved);
}
void decodeFields(Dec& d, const J& j, RebuildResult& m) {
  field(d, j, "conversations", m.Conversations);
  field(d, j, "messages", m.Messages);
  field(d, j, "salt_recovered", m.SaltRecovered);
  field(d, j, "salts_known", m.SaltsKnown);
  field(d, j, "messages_erased", m.MessagesErased);
  field(d, j, "messages_unverified", m.MessagesUnverified);
  field(d, j, "events_erased", m.EventsErased);
  field(d, j, "events_unverified", m.EventsUnverified);
  field(d, j, "tombstones_restored", m.TombstonesRestored);
  field(d, j, "settings_restored", m.SettingsRestored);
}
void decodeFields(Dec& d, const J& j, Item& m) {
  field(d, j, "id", m.ID);
  field(d, j, "scope", m.Scope);
  field(d, j, "project", m.Project);
  field(d, j, "section", m.Section);
  field(d, j, "name", m.Name);
  field(d, j, "description", m.Description);
  field(d, j, "body", m.Body);
  field(d, j, "origin", m.Origin);
  field(d, j, "locked", m.Locked);
  field(d, j, "sensitive", m.Sensitive);
  field(d, j, "evidence", m.Evidence);
  field(d, j, "version", m.Version);
  field(d, j, "created_at", m.CreatedAt);
  field(d, j, "updated_at", m.UpdatedAt);
}
void decodeFields(Dec& d, const J& j, NewItem& m) {
  field(d, j, "section", m.Section);
  field(d, j, "name", m.Name);
  field(d, j, "description", m.Description);
  field(d, j, "body", m.Body);
  field(d, j, "scope", m.Scope);
  field(d, j, "project", m.Project);
}
void decodeFields(Dec& d, const J& j, ItemPatch& m) {
  field(d, j, "version", m.Version);
  field(d, j, "name", m.Name);
  field(d, j, "description", m.Description);
  field(d, j, "body", m.Body);
  field(d, j, "section", m.Section);
  field(d, j, "scope", m.Scope);
  field(d, j, "project", m.Project);
  field(d, j, "locked", m.Locked);
}
void decodeFields(Dec& d, const J& j, DeleteResult& m) {
  field(d, j, "id", m.ID);
  field(d, j, "deleted", m.Deleted);
}
void decodeFields(Dec& d, const J& j, Instruction& m) {
  field(d, j, "id", m.ID);
  field(d, j, "kind", m.Kind);
  field(d, j, "text", m.Text);
  field(d, j, "project", m.Project);
  field(d, j, "created_at", m.CreatedAt);
}
void decodeFields(Dec& d, const J& j, InstructionResult& m) {
  field(d, j, "instruction", m.Instruction_);
  field(d, j, "items_created", m.ItemsCreated);
  field(d, j, "matches", m.Matches);
}
void decodeFields(Dec& d, const J& j, Settings& m) {
  field(d, j, "search_chats", m.SearchChats);
  field(d, j, "generate", m.Generate);
  field(d, j, "include_sensitive", m.IncludeSensitive);
  field(d, j, "model", m.Model);
  field(d, j, "updated_at", m.UpdatedAt);
  field(d, j, "purged_items", m.PurgedItems);
}
void decodeFields(Dec& d, const J& j, RunInfo& m) {
  field(d, j, "run_id", m.RunID);
  field(d, j, "started_at", m.StartedAt);
  field(d, j, "finished_at", m.FinishedAt);
  field(d, j, "outcome", m.Outcome);
  field(d, j, "items_upserted", m.ItemsUpserted);
  field(d, j, "items_rejected", m.ItemsRejected);
  field(d, j, "error", m.Error);
  field(d, j, "rejects", m.Rejects);
  field(d, j, "items_dropped", m.ItemsDropped);
  field(d, j, "tokens_estimated", m.TokensEstimated);
}
void decodeFields(Dec& d, const J& j, SynthesisStatus& m) {
  field(d, j, "state", m.State);
  field(d, j, "model_configured", m.ModelConfigured);
  field(d, j, "tokens_today", m.TokensToday);
  field(d, j, "daily_token_cap", m.DailyTokenCap);
  field(d, j, "consecutive_failures", m.ConsecutiveFailures);
  field(d, j, "last_run", m.LastRun);
  field(d, j, "recent_runs", m.RecentRuns);
  field(d, j, "reject_totals", m.RejectTotals);
  field(d, j, "dropped_total", m.DroppedTotal);
}
void decodeFields(Dec& d, const J& j, PersonalStatus& m) {
  field(d, j, "settings", m.Settings_);
  field(d, j, "conversations", m.Conversations);
  field(d, j, "messages", m.Messages);
  field(d, j, "items", m.Items);
  field(d, j, "pending_messages", m.PendingMessages);
  field(d, j, "synthesis", m.Synthesis);
}
void decodeFields(Dec& d, const J& j, SynthesizeResult& m) {
  field(d, j, "run_id", m.RunID);
  field(d, j, "state", m.State);
  field(d, j, "outcome", m.Outcome);
  field(d, j, "items_upserted", m.ItemsUpserted);
  field(d, j, "items_rejected", m.ItemsRejected);
  field(d, j, "conversations_processed", m.ConversationsProcessed);
  field(d, j, "tokens_estimated", m.TokensEstimated);
  field(d, j, "rejects", m.Rejects);
  field(d, j, "items_dropped", m.ItemsDropped);
}
void decodeFields(Dec& d, const J& j, ContextResult& m) {
  field(d, j, "text", m.Text);
  field(d, j, "items", m.Items);
  field(d, j, "truncated", m.Truncated);
  field(d, j, "digest", m.Digest);
}
void decodeFields(Dec& d, const J& j, ImportPromptResult& m) {
  field(d, j, "prompt", m.Prompt);
  field(d, j, "format_version", m.FormatVersion);
}
void decodeFields(Dec& d, const J& j, ImportRequest& m) {
  field(d, j, "text", m.Text);
  field(d, j, "dry_run", m.DryRun);
  field(d, j, "source_label", m.SourceLabel);
}
void decodeFields(Dec& d, const J& j, ParsedLine& m) {
  field(d, j, "section", m.Section);
  field(d, j, "name", m.Name);
  field(d, j, "body", m.Body);
}
void decodeFields(Dec& d, const J& j, ImportResult& m) {
  field(d, j, "parsed", m.Parsed);
  field(d, j, "unparsed_chars", m.UnparsedChars);
  field(d, j, "items_created", m.ItemsCreated);
  field(d, j, "queued_for_synthesis", m.QueuedForSynthesis);
  field(d, j, "skipped_sensitive", m.SkippedSensitive);
}
void decodeFields(Dec& d, const J& j, ExportDocument& m) {
  field(d, j, "exported_at", m.ExportedAt);
  field(d, j, "items", m.Items);
  field(d, j, "instructions", m.Instructions);
  field(d, j, "settings", m.Settings_);
}
void decodeFields(Dec& d, const J& j, ResetResult& m) {
  field(d, j, "items_removed", m.ItemsRemoved);
  field(d, j, "instructions_removed", m.InstructionsRemoved);
  field(d, j, "tombstones_removed", m.TombstonesRemoved);
  field(d, j, "log_rows_erased", m.LogRowsErased);
}
void decodeFields(Dec& d, const J& j, EngineStatus& m) { field(d, j, "engine_version", m.EngineVersion); }

template <class T>
Result<void> decodeTop(const J& j, T& out) {
  if (j.is_null()) return {};
  Dec d;
  if (!j.is_object()) {
    return Fail(Error(Sprintf("json: cannot unmarshal %s into a record", j.type_name())));
  }
  decodeFields(d, j, out);
  if (d.err) return Fail(*d.err);
  return {};
}

// ---- encoding ----

J timeJSON(const Time& t) { return FormatRFC3339Nano(t); }
template <class T>
J optJSON(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, Time>) return timeJSON(*v);
  else return J(*v);
}
template <class T>
J listJSON(const List<T>& v) {
  if (!v) return nullptr;
  J arr = J::array();
  for (const auto& x : *v) {
    if constexpr (std::is_same_v<T, std::string>) arr.push_back(x);
    else arr.push_back(ToJSON(x));
  }
  return arr;
}
J countsJSON(const Counts& v) {
  if (!v) return nullptr;
  J obj = J::object();
  for (const auto& [k, n] : *v) obj[k] = n;
  return obj;
}

}  // namespace

J ToJSON(const Message& v) {
  return J{{"id", v.ID}, {"role", v.Role}, {"ts", timeJSON(v.TS)}, {"text", v.Text}};
}
J ToJSON(const AppendRequest& v) {
  return J{{"source", v.Source}, {"project", optJSON(v.Project)}, {"title", optJSON(v.Title)},
           {"messages", listJSON(v.Messages)}};
}
J ToJSON(const AppendResponse& v) {
  return J{{"conversation_id", v.ConversationID}, {"accepted", v.Accepted}, {"duplicates", v.Duplicates},
           {"message_count", v.MessageCount}};
}
J ToJSON(const Conversation& v) {
  return J{{"conversation_id", v.ConversationID}, {"source", v.Source},           {"project", optJSON(v.Project)},
           {"title", v.Title},                    {"first_at", timeJSON(v.FirstAt)}, {"last_at", timeJSON(v.LastAt)},
           {"message_count", v.MessageCount}};
}
J ToJSON(const Snippet& v) {
  return J{{"message_id", v.MessageID}, {"role", v.Role}, {"ts", timeJSON(v.TS)}, {"text", v.Text}};
}
J ToJSON(const SearchResult& v) {
  return J{{"conversation_id", v.ConversationID}, {"title", v.Title}, {"project", optJSON(v.Project)},
           {"last_at", timeJSON(v.LastAt)}, {"snippets", listJSON(v.Snippets)}};
}
J ToJSON(const DeleteConversationResult& v) {
  return J{{"conversation_id", v.ConversationID}, {"erased_rows", v.ErasedRows},
           {"items_removed", listJSON(v.ItemsRemoved)}, {"receipt_id", optJSON(v.ReceiptID)}};
}
J ToJSON(const ClearResult& v) {
  return J{{"conversations_removed", v.ConversationsRemoved}, {"erased_rows", v.ErasedRows},
           {"items_removed", listJSON(v.ItemsRemoved)}};
}
J ToJSON(const RebuildResult& v) {
  return J{{"conversations", v.Conversations},
           {"messages", v.Messages},
           {"salt_recovered", v.SaltRecovered},
           {"salts_known", v.SaltsKnown},
           {"messages_erased", v.MessagesErased},
           {"messages_unverified", v.MessagesUnverified},
           {"events_erased", v.EventsErased},
           {"events_unverified", v.EventsUnverified},
           {"tombstones_restored", v.TombstonesRestored},
           {"settings_restored", v.SettingsRestored}};
}
J ToJSON(const Item& v) {
  return J{{"id", v.ID},
           {"scope", v.Scope},
           {"project", optJSON(v.Project)},
           {"section", v.Section},
           {"name", v.Name},
           {"description", v.Description},
           {"body", v.Body},
           {"origin", v.Origin},
           {"locked", v.Locked},
           {"sensitive", listJSON(v.Sensitive)},
           {"evidence", listJSON(v.Evidence)},
           {"version", v.Version},
           {"created_at", timeJSON(v.CreatedAt)},
           {"updated_at", timeJSON(v.UpdatedAt)}};
}
J ToJSON(const NewItem& v) {
  J j{{"section", v.Section}, {"name", v.Name}, {"description", v.Description}, {"body", v.Body}};
  if (!v.Scope.empty()) j["scope"] = v.Scope;
  j["project"] = optJSON(v.Project);
  return j;
}
J ToJSON(const ItemPatch& v) {
  J j{{"version", v.Version}};
  auto put = [&](const char* key, const auto& opt) {
    if (opt) j[key] = *opt;
  };
  put("name", v.Name);
  put("description", v.Description);
  put("body", v.Body);
  put("section", v.Section);
  put("scope", v.Scope);
  put("project", v.Project);
  put("locked", v.Locked);
  return j;
}
J ToJSON(const DeleteResult& v) { return J{{"id", v.ID}, {"deleted", v.Deleted}}; }
J ToJSON(const Instruction& v) {
  return J{{"id", v.ID}, {"kind", v.Kind}, {"text", v.Text}, {"project", optJSON(v.Project)},
           {"created_at", timeJSON(v.CreatedAt)}};
}
J ToJSON(const InstructionResult& v) {
  return J{{"instruction", ToJSON(v.Instruction_)}, {"items_created", listJSON(v.ItemsCreated)},
           {"matches", listJSON(v.Matches)}};
}
J ToJSON(const Settings& v) {
  J j{{"search_chats", v.SearchChats}, {"generate", v.Generate}, {"include_sensitive", v.IncludeSensitive},
      {"model", optJSON(v.Model)}, {"updated_at", optJSON(v.UpdatedAt)}};
  if (v.PurgedItems) j["purged_items"] = *v.PurgedItems;
  return j;
}
J ToJSON(const SettingsPatch& v) {
  J j = J::object();
  if (v.SearchChats) j["search_chats"] = *v.SearchChats;
  if (v.Generate) j["generate"] = *v.Generate;
  if (v.IncludeSensitive) j["include_sensitive"] = *v.IncludeSensitive;
  if (v.ClearModel) j["model"] = nullptr;
  else if (v.Model) j["model"] = *v.Model;
  return j;
}
J ToJSON(const RunInfo& v) {
  return J{{"run_id", v.RunID},
           {"started_at", timeJSON(v.StartedAt)},
           {"finished_at", optJSON(v.FinishedAt)},
           {"outcome", v.Outcome},
           {"items_upserted", v.ItemsUpserted},
           {"items_rejected", v.ItemsRejected},
           {"error", optJSON(v.Error)},
           {"rejects", countsJSON(v.Rejects)},
           {"items_dropped", v.ItemsDropped},
           {"tokens_estimated", v.TokensEstimated}};
}
J ToJSON(const SynthesisStatus& v) {
  return J{{"state", v.State},
           {"model_configured", v.ModelConfigured},
           {"tokens_today", v.TokensToday},
           {"daily_token_cap", v.DailyTokenCap},
           {"consecutive_failures", v.ConsecutiveFailures},
           {"last_run", v.LastRun ? ToJSON(*v.LastRun) : J(nullptr)},
           {"recent_runs", listJSON(v.RecentRuns)},
           {"reject_totals", countsJSON(v.RejectTotals)},
           {"dropped_total", v.DroppedTotal}};
}
J ToJSON(const PersonalStatus& v) {
  return J{{"settings", ToJSON(v.Settings_)}, {"conversations", v.Conversations}, {"messages", v.Messages},
           {"items", v.Items}, {"pending_messages", v.PendingMessages}, {"synthesis", ToJSON(v.Synthesis)}};
}
J ToJSON(const SynthesizeResult& v) {
  J j{{"run_id", v.RunID}, {"state", v.State}};
  if (!v.Outcome.empty()) j["outcome"] = v.Outcome;
  auto put = [&](const char* key, const std::optional<int64_t>& n) {
    if (n) j[key] = *n;
  };
  put("items_upserted", v.ItemsUpserted);
  put("items_rejected", v.ItemsRejected);
  put("conversations_processed", v.ConversationsProcessed);
  put("tokens_estimated", v.TokensEstimated);
  if (v.Rejects && !v.Rejects->empty()) j["rejects"] = countsJSON(v.Rejects);
  put("items_dropped", v.ItemsDropped);
  return j;
}
J ToJSON(const ContextResult& v) {
  return J{{"text", v.Text}, {"items", v.Items}, {"truncated", v.Truncated}, {"digest", v.Digest}};
}
J ToJSON(const ImportPromptResult& v) { return J{{"prompt", v.Prompt}, {"format_version", v.FormatVersion}}; }
J ToJSON(const ImportRequest& v) {
  return J{{"text", v.Text}, {"dry_run", v.DryRun}, {"source_label", v.SourceLabel}};
}
J ToJSON(const ParsedLine& v) { return J{{"section", v.Section}, {"name", v.Name}, {"body", v.Body}}; }
J ToJSON(const ImportResult& v) {
  return J{{"parsed", listJSON(v.Parsed)}, {"unparsed_chars", v.UnparsedChars},
           {"items_created", listJSON(v.ItemsCreated)}, {"queued_for_synthesis", v.QueuedForSynthesis},
           {"skipped_sensitive", v.SkippedSensitive}};
}
J ToJSON(const ExportDocument& v) {
  return J{{"exported_at", timeJSON(v.ExportedAt)}, {"items", listJSON(v.Items)},
           {"instructions", listJSON(v.Instructions)}, {"settings", ToJSON(v.Settings_)}};
}
J ToJSON(const ResetResult& v) {
  return J{{"items_removed", v.ItemsRemoved}, {"instructions_removed", v.InstructionsRemoved},
           {"tombstones_removed", v.TombstonesRemoved}, {"log_rows_erased", v.LogRowsErased}};
}
J ToJSON(const EngineStatus& v) { return J{{"engine_version", v.EngineVersion}}; }

Result<void> FromJSON(const J& j, Message& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, AppendRequest& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, AppendResponse& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, Conversation& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, SearchResult& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, DeleteConversationResult& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, ClearResult& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, RebuildResult& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, Item& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, NewItem& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, ItemPatch& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, DeleteResult& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, Instruction& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, InstructionResult& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, Settings& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, PersonalStatus& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, SynthesizeResult& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, ContextResult& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, ImportPromptResult& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, ImportRequest& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, ImportResult& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, ExportDocument& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, ResetResult& out) { return decodeTop(j, out); }
Result<void> FromJSON(const J& j, EngineStatus& out) { return decodeTop(j, out); }

Result<SettingsPatch> ReadSettingsPatch(std::string_view body) {
  auto doc = json::Unmarshal(body);
  if (!doc) return Fail(doc.error());
  SettingsPatch p;
  if (doc->is_null()) return p;
  if (!doc->is_object()) return Fail(Error(Sprintf("json: cannot unmarshal %s into a settings patch", doc->type_name())));
  Dec d;
  field(d, *doc, "search_chats", p.SearchChats);
  field(d, *doc, "generate", p.Generate);
  field(d, *doc, "include_sensitive", p.IncludeSensitive);
  field(d, *doc, "clear_model", p.ClearModel);
  if (d.err) return Fail(*d.err);
  // The model key itself, null included (MemberValue hides a null).
  const J* model = nullptr;
  for (const auto& [k, v] : doc->items()) {
    if (k == "model") {
      model = &v;
      break;
    }
  }
  if (model == nullptr) {
    for (const auto& [k, v] : doc->items()) {
      if (EqualFold(k, "model")) {
        model = &v;
        break;
      }
    }
  }
  if (model != nullptr) {
    if (model->is_null()) {
      p.ClearModel = true;
    } else if (model->is_string()) {
      p.Model = model->get<std::string>();
    } else {
      return Fail(Errorf("settings patch: model must be a string or null: %w",
                         Error(Sprintf("json: cannot unmarshal %s into Go value of type string", model->type_name()))));
    }
  }
  if (p.ClearModel) p.Model.reset();
  return p;
}

// ---- errors ----

std::string APIError::Error() const {
  std::string s = Sprintf("recallo: HTTP %d", Status);
  if (!Reason.empty()) s += " " + Reason;
  if (!Message.empty()) s += ": " + Message;
  return s;
}

std::string clip(std::string_view s) { return std::string(TruncateUTF8(s, kClipBytes)); }

APIError parseAPIError(int status, std::string_view body) {
  APIError e;
  e.Status = status;
  std::string message, reason;
  bool parsed = false;
  if (auto doc = json::Unmarshal(body); doc && doc->is_object()) {
    const J* env = json::MemberValue(*doc, "error");
    if (env == nullptr || env->is_object()) {
      parsed = true;
      if (env != nullptr) {
        const J* m = json::MemberValue(*env, "message");
        const J* r = json::MemberValue(*env, "reason");
        if ((m && !m->is_string()) || (r && !r->is_string())) parsed = false;
        if (parsed) {
          if (m) message = m->get<std::string>();
          if (r) reason = r->get<std::string>();
        }
      }
    }
  }
  if (!parsed || (message.empty() && reason.empty())) {
    e.Message = clip(TrimSpace(body));
    return e;
  }
  e.Reason = reason;
  e.Message = clip(message);
  return e;
}

bool IsReason(const Error& err, std::string_view reason) {
  const APIError* e = err.As<APIError>();
  return e != nullptr && e->Reason == reason;
}

int StatusOf(const Error& err) {
  const APIError* e = err.As<APIError>();
  return e == nullptr ? 0 : e->Status;
}

// ---- the client ----

std::string pathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == '=' ||
                      c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encodeQuery(const Client::Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {  // a std::map is in ascending key order
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

Client::Client(std::string_view base, std::string api_key, std::string user_id, std::shared_ptr<const HTTPClient> hc)
    : base_(TrimRight(base, "/")), apiKey_(std::move(api_key)), userID_(std::move(user_id)), hc_(std::move(hc)) {
  if (!hc_) {
    auto own = std::make_shared<HTTPClient>();
    own->timeout = std::chrono::seconds(30);
    hc_ = std::move(own);
  }
}

std::shared_ptr<const Client> NewClient(std::string_view base, std::string api_key, std::string user_id,
                                        std::shared_ptr<const HTTPClient> hc) {
  return std::make_shared<const Client>(base, std::move(api_key), std::move(user_id), std::move(hc));
}

Result<void> Client::Health(const Context& ctx) const {
  const Context bounded = hc_->timeout.count() > 0 ? ctx.WithTimeout(hc_->timeout) : ctx;
  return VerifyHealth(bounded, hc_->client.get(), base_, apiKey_);
}

Result<std::string> Client::doRaw(const Context& ctx, std::string_view method, std::string_view path,
                                  const Query& query, const J* body) const {
  Query q = query;
  q["user_id"] = userID_;
  platform::http::ClientRequest req;
  if (body != nullptr) req.body = json::Marshal(*body, json::MarshalOptions{.indent = ""});
  req.method = std::string(method);
  req.url = base_ + std::string(path) + "?" + encodeQuery(q);
  req.header.Set("Authorization", "Bearer " + apiKey_);
  req.header.Set("Accept", "application/json");
  if (body != nullptr) req.header.Set("Content-Type", "application/json");
  req.cancel = ctx.token();
  std::chrono::milliseconds limit = hc_->timeout;
  if (auto left = ctx.Remaining()) {
    if (left->count() == 0) return Fail(*ctx.Err());
    if (limit.count() == 0 || *left < limit) limit = *left;
  }
  if (ctx.token().stop_requested()) return Fail(*ctx.Err());
  req.timeout = limit;
  req.connect_timeout = hc_->connectTimeout;
  const platform::http::Client fallback;
  auto resp = (hc_->client ? *hc_->client : fallback).Do(req);
  if (!resp) return Fail(stripSecret(resp.error(), apiKey_));
  auto& r = **resp;
  if (r.status < 200 || r.status > 299) {
    std::string text;
    char buf[8192];
    while (text.size() < kErrorBodyLimit) {
      auto n = r.Read(buf, std::min(sizeof buf, kErrorBodyLimit - text.size()));
      if (!n || *n == 0) break;  // what was read is used
      text.append(buf, *n);
    }
    r.Close();
    return Fail(Error::Typed(parseAPIError(r.status, text)));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      r.Close();
      return Fail(stripSecret(n.error(), apiKey_));
    }
    if (*n == 0) break;
    data.append(buf, *n);
    if (data.size() > kSuccessBodyLimit) {
      r.Close();
      return Fail(Error(Sprintf("recallo: %s %s response exceeds %d bytes", method, path,
                                static_cast<int64_t>(kSuccessBodyLimit))));
    }
  }
  r.Close();
  return data;
}

namespace {

template <class T>
Result<T> decodeAnswer(std::string_view method, std::string_view path, const std::string& data) {
  auto decodeFail = [&](const Error& cause) {
    return Fail(Errorf("recallo: decode %s %s response: %w", method, path, cause));
  };
  auto doc = json::Unmarshal(data);
  if (!doc) return decodeFail(doc.error());
  T out{};
  if (auto r = FromJSON(*doc, out); !r) return decodeFail(r.error());
  return out;
}

// The list under key of an answer object; an absent or null list is empty.
template <class T>
Result<std::vector<T>> decodeList(std::string_view method, std::string_view path, const std::string& data,
                                  std::string_view key) {
  auto decodeFail = [&](const Error& cause) {
    return Fail(Errorf("recallo: decode %s %s response: %w", method, path, cause));
  };
  auto doc = json::Unmarshal(data);
  if (!doc) return decodeFail(doc.error());
  if (doc->is_null()) return std::vector<T>{};
  if (!doc->is_object()) return decodeFail(Error(Sprintf("json: cannot unmarshal %s into a record", doc->type_name())));
  std::vector<T> out;
  Dec d;
  field(d, *doc, key, out);
  if (d.err) return decodeFail(*d.err);
  return out;
}

template <class T>
Result<T> call(const Client& c, const Context& ctx, std::string_view method, const std::string& path,
               const Client::Query& q, const J* body) {
  auto raw = c.doRaw(ctx, method, path, q, body);
  if (!raw) return Fail(raw.error());
  return decodeAnswer<T>(method, path, *raw);
}

template <class T>
Result<std::vector<T>> callList(const Client& c, const Context& ctx, const std::string& path, const Client::Query& q,
                                std::string_view key) {
  auto raw = c.doRaw(ctx, "GET", path, q, nullptr);
  if (!raw) return Fail(raw.error());
  return decodeList<T>("GET", path, *raw, key);
}

void putInt(Client::Query& q, const char* key, int64_t n) {
  if (n >= 1) q[key] = std::to_string(n);
}
void put(Client::Query& q, const char* key, std::string_view text) {
  if (!text.empty()) q[key] = std::string(text);
}
const J& emptyObject() {
  static const J obj = J::object();
  return obj;
}
}  // namespace

Result<recallo::EngineStatus> Client::EngineStatus(const Context& ctx) const {
  return call<recallo::EngineStatus>(*this, ctx, "GET", "/api/v1/status", Query{}, nullptr);
}

Result<AppendResponse> Client::AppendMessages(const Context& ctx, std::string_view conversation_id,
                                              const AppendRequest& req) const {
  const std::string path = "/api/v1/personal/conversations/" + pathSegment(conversation_id) + "/messages";
  const J body = ToJSON(req);
  return call<AppendResponse>(*this, ctx, "POST", path, Query{}, &body);
}

Result<std::vector<Conversation>> Client::ListConversations(const Context& ctx,
                                                            const ListConversationsParams& p) const {
  Query q;
  putInt(q, "limit", p.Limit);
  if (!p.Before.IsZero()) q["before"] = FormatRFC3339Nano(p.Before.UTC());
  put(q, "project", p.Project);
  return callList<Conversation>(*this, ctx, "/api/v1/personal/conversations", q, "conversations");
}

Result<std::vector<SearchResult>> Client::SearchConversations(const Context& ctx, const SearchParams& p) const {
  Query q;
  q["q"] = p.Query;
  put(q, "project", p.Project);
  putInt(q, "limit", p.Limit);
  return callList<SearchResult>(*this, ctx, "/api/v1/personal/conversations/search", q, "results");
}

Result<DeleteConversationResult> Client::DeleteConversation(const Context& ctx, std::string_view id) const {
  const std::string path = "/api/v1/personal/conversations/" + pathSegment(id);
  return call<DeleteConversationResult>(*this, ctx, "DELETE", path, Query{}, nullptr);
}

Result<ClearResult> Client::ClearConversations(const Context& ctx) const {
  return call<ClearResult>(*this, ctx, "DELETE", "/api/v1/personal/conversations", Query{}, nullptr);
}

Result<RebuildResult> Client::RebuildConversations(const Context& ctx) const {
  return call<RebuildResult>(*this, ctx, "POST", "/api/v1/personal/conversations/rebuild", Query{}, &emptyObject());
}

Result<std::vector<recallo::Item>> Client::ListItems(const Context& ctx, const ItemFilter& f) const {
  Query q;
  put(q, "project", f.Project);
  put(q, "section", f.Section);
  put(q, "origin", f.Origin);
  return callList<recallo::Item>(*this, ctx, "/api/v1/personal/items", q, "items");
}

Result<recallo::Item> Client::CreateItem(const Context& ctx, const NewItem& item) const {
  const J body = ToJSON(item);
  return call<recallo::Item>(*this, ctx, "POST", "/api/v1/personal/items", Query{}, &body);
}

Result<recallo::Item> Client::UpdateItem(const Context& ctx, std::string_view id, const ItemPatch& patch) const {
  const std::string path = "/api/v1/personal/items/" + pathSegment(id);
  const J body = ToJSON(patch);
  return call<recallo::Item>(*this, ctx, "PATCH", path, Query{}, &body);
}

Result<DeleteResult> Client::DeleteItem(const Context& ctx, std::string_view id) const {
  const std::string path = "/api/v1/personal/items/" + pathSegment(id);
  return call<DeleteResult>(*this, ctx, "DELETE", path, Query{}, nullptr);
}

Result<InstructionResult> Client::Instruct(const Context& ctx, std::string_view text,
                                           const std::optional<std::string>& project) const {
  const J body{{"text", std::string(text)}, {"project", project ? J(*project) : J(nullptr)}};
  return call<InstructionResult>(*this, ctx, "POST", "/api/v1/personal/instructions", Query{}, &body);
}

Result<std::vector<Instruction>> Client::ListInstructions(const Context& ctx) const {
  return callList<Instruction>(*this, ctx, "/api/v1/personal/instructions", Query{}, "instructions");
}

Result<DeleteResult> Client::DeleteInstruction(const Context& ctx, std::string_view id) const {
  const std::string path = "/api/v1/personal/instructions/" + pathSegment(id);
  return call<DeleteResult>(*this, ctx, "DELETE", path, Query{}, nullptr);
}

Result<Settings> Client::GetSettings(const Context& ctx) const {
  return call<Settings>(*this, ctx, "GET", "/api/v1/personal/settings", Query{}, nullptr);
}

Result<Settings> Client::UpdateSettings(const Context& ctx, const SettingsPatch& patch) const {
  const J body = ToJSON(patch);
  return call<Settings>(*this, ctx, "PUT", "/api/v1/personal/settings", Query{}, &body);
}

Result<PersonalStatus> Client::Status(const Context& ctx) const {
  return call<PersonalStatus>(*this, ctx, "GET", "/api/v1/personal/status", Query{}, nullptr);
}

Result<SynthesizeResult> Client::Synthesize(const Context& ctx, bool wait) const {
  const J body{{"wait", wait}};
  return call<SynthesizeResult>(*this, ctx, "POST", "/api/v1/personal/synthesize", Query{}, &body);
}

Result<ContextResult> Client::GetContext(const Context& ctx, const ContextParams& p) const {
  Query q;
  put(q, "project", p.Project);
  putInt(q, "budget_chars", p.BudgetChars);
  put(q, "lang", p.Lang);
  return call<ContextResult>(*this, ctx, "GET", "/api/v1/personal/context", q, nullptr);
}

Result<ImportPromptResult> Client::ImportPrompt(const Context& ctx, std::string_view lang) const {
  Query q;
  put(q, "lang", lang);
  return call<ImportPromptResult>(*this, ctx, "GET", "/api/v1/personal/import/prompt", q, nullptr);
}

Result<ImportResult> Client::Import(const Context& ctx, const ImportRequest& req) const {
  const J body = ToJSON(req);
  return call<ImportResult>(*this, ctx, "POST", "/api/v1/personal/import", Query{}, &body);
}

Result<std::string> Client::Export(const Context& ctx, std::string_view format) const {
  const std::string f = format.empty() ? std::string("json") : std::string(format);
  if (f != "json" && f != "markdown") {
    return Fail(Error(Sprintf("recallo: unsupported export format %q (want json or markdown)", format)));
  }
  return doRaw(ctx, "GET", "/api/v1/personal/export", Query{{"format", f}}, nullptr);
}

Result<recallo::ExportDocument> Client::ExportDocument(const Context& ctx) const {
  return call<recallo::ExportDocument>(*this, ctx, "GET", "/api/v1/personal/export", Query{{"format", "json"}}, nullptr);
}

Result<ResetResult> Client::Reset(const Context& ctx) const {
  return call<ResetResult>(*this, ctx, "POST", "/api/v1/personal/reset", Query{}, &emptyObject());
}

}  // namespace deck::recallo
