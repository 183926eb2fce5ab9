// The one client of the memory server's REST interface: each personal-memory
// operation is one request to the server on loopback, with the server's API
// key as bearer token and the user named in every request. Answers are read
// with bounds; transport failures come back with the key masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::platform::http {
class Client;
}

namespace deck::recallo {

// A transport and the limits it puts on every request it carries.
struct HTTPClient {
  std::shared_ptr<const platform::http::Client> client;  // null: the process-wide transport
  std::chrono::milliseconds timeout{0};                  // whole request; 0: only the context bounds it
  std::chrono::milliseconds connectTimeout{0};           // 0: the transport's own
};

// A list the server may leave out (absent travels as null again).
template <class T>
using List = std::optional<std::vector<T>>;
using Counts = std::optional<std::map<std::string, int64_t>>;

// ---- wire records ----

struct Message {
  std::string ID;
  std::string Role;
  Time TS;
  std::string Text;
};

struct AppendRequest {
  std::string Source;
  std::optional<std::string> Project;
  std::optional<std::string> Title;
  List<Message> Messages;
};

struct AppendResponse {
  std::string ConversationID;
  int64_t Accepted = 0;
  int64_t Duplicates = 0;
  int64_t MessageCount = 0;
};

struct Conversation {
  std::string ConversationID;
  std::string Source;
  std::optional<std::string> Project;
  std::string Title;
  Time FirstAt;
  Time LastAt;
  int64_t MessageCount = 0;
};

struct Snippet {
  std::string MessageID;
  std::string Role;
  Time TS;
  std::string Text;
};

struct SearchResult {
  std::string ConversationID;
  std::string Title;
  std::optional<std::string> Project;
  Time LastAt;
  List<Snippet> Snippets;
};

struct DeleteConversationResult {
  std::string ConversationID;
  int64_t ErasedRows = 0;
  List<std::string> ItemsRemoved;
  std::optional<std::string> ReceiptID;
};

struct ClearResult {
  int64_t ConversationsRemoved = 0;
  int64_t ErasedRows = 0;
  List<std::string> ItemsRemoved;
};

struct RebuildResult {
  int64_t Conversations = 0;
  int64_t Messages = 0;
  bool SaltRecovered = false;
  int64_t SaltsKnown = 0;
  int64_t MessagesErased = 0;
  int64_t MessagesUnverified = 0;
  int64_t EventsErased = 0;
  int64_t EventsUnverified = 0;
  int64_t TombstonesRestored = 0;
  bool SettingsRestored = false;
};

struct Item {
  std::string ID;
  std::string Scope;
  std::optional<std::string> Project;
  std::string Section;
  std::string Name;
  std::string Description;
  std::string Body;
  std::string Origin;
  bool Locked = false;
  List<std::string> Sensitive;
  List<std::string> Evidence;
  int64_t Version = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

struct NewItem {
  std::string Section;
  std::string Name;
  std::string Description;
  std::string Body;
  std::string Scope;  // left out when empty
  std::optional<std::string> Project;
};

// Only the fields that are set travel (a set empty text as "").
struct ItemPatch {
  int64_t Version = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Body;
  std::optional<std::string> Section;
  std::optional<std::string> Scope;
  std::optional<std::string> Project;
  std::optional<bool> Locked;
};

struct DeleteResult {
  std::string ID;
  bool Deleted = false;
};

struct Instruction {
  std::string ID;
  std::string Kind;
  std::string Text;
  std::optional<std::string> Project;
  Time CreatedAt;
};

struct InstructionResult {
  Instruction Instruction_;
  List<Item> ItemsCreated;
  List<Item> Matches;
};

struct Settings {
  bool SearchChats = false;
  bool Generate = false;
  bool IncludeSensitive = false;
  std::optional<std::string> Model;
  std::optional<Time> UpdatedAt;
  std::optional<int64_t> PurgedItems;  // left out when absent
};

// A partial change of Settings. ClearModel sends the model as null.
struct SettingsPatch {
  std::optional<bool> SearchChats;
  std::optional<bool> Generate;
  std::optional<bool> IncludeSensitive;
  std::optional<std::string> Model;
  bool ClearModel = false;
};

struct RunInfo {
  std::string RunID;
  Time StartedAt;
  std::optional<Time> FinishedAt;
  std::string Outcome;
  int64_t ItemsUpserted = 0;
  int64_t ItemsRejected = 0;
  std::optional<std::string> Error;
  Counts Rejects;
  int64_t ItemsDropped = 0;
  int64_t TokensEstimated = 0;
};

struct SynthesisStatus {
  std::string State;
  bool ModelConfigured = false;
  int64_t TokensToday = 0;
  int64_t DailyTokenCap = 0;
  int64_t ConsecutiveFailures = 0;
  std::optional<RunInfo> LastRun;
  List<RunInfo> RecentRuns;
  Counts RejectTotals;
  int64_t DroppedTotal = 0;
};

struct PersonalStatus {
  Settings Settings_;
  int64_t Conversations = 0;
  int64_t Messages = 0;
  int64_t Items = 0;
  int64_t PendingMessages = 0;
  SynthesisStatus Synthesis;
};

struct SynthesizeResult {
  std::string RunID;
  std::string State;
  std::string Outcome;  // left out when empty
  std::optional<int64_t> ItemsUpserted;
  std::optional<int64_t> ItemsRejected;
  std::optional<int64_t> ConversationsProcessed;
  std::optional<int64_t> TokensEstimated;
  Counts Rejects;  // left out when empty
  std::optional<int64_t> ItemsDropped;
};

struct ContextResult {
  std::string Text;
  int64_t Items = 0;
  bool Truncated = false;
  std::string Digest;
};

struct ImportPromptResult {
  std::string Prompt;
  int64_t FormatVersion = 0;
};

struct ImportRequest {
  std::string Text;
  bool DryRun = false;
  std::string SourceLabel;
};

struct ParsedLine {
  std::string Section;
  std::string Name;
  std::string Body;
};

struct ImportResult {
  List<ParsedLine> Parsed;
  int64_t UnparsedChars = 0;
  List<Item> ItemsCreated;
  bool QueuedForSynthesis = false;
  int64_t SkippedSensitive = 0;
};

struct ExportDocument {
  Time ExportedAt;
  List<Item> Items;
  List<Instruction> Instructions;
  Settings Settings_;
};

struct ResetResult {
  int64_t ItemsRemoved = 0;
  int64_t InstructionsRemoved = 0;
  int64_t TombstonesRemoved = 0;
  int64_t LogRowsErased = 0;
};

struct EngineStatus {
  std::string EngineVersion;
};

// ---- parameters (not sent as JSON) ----

struct ListConversationsParams {
  int64_t Limit = 0;
  Time Before;  // zero: none
  std::string Project;
};

struct SearchParams {
  std::string Query;
  std::string Project;
  int64_t Limit = 0;
};

struct ItemFilter {
  std::string Project;
  std::string Section;
  std::string Origin;
};

struct ContextParams {
  std::string Project;
  int64_t BudgetChars = 0;
  std::string Lang;
};

// ---- JSON forms ----

nlohmann::ordered_json ToJSON(const Message& v);
nlohmann::ordered_json ToJSON(const AppendRequest& v);
nlohmann::ordered_json ToJSON(const AppendResponse& v);
nlohmann::ordered_json ToJSON(const Conversation& v);
nlohmann::ordered_json ToJSON(const Snippet& v);
nlohmann::ordered_json ToJSON(const SearchResult& v);
nlohmann::ordered_json ToJSON(const DeleteConversationResult& v);
nlohmann::ordered_json ToJSON(const ClearResult& v);
nlohmann::ordered_json ToJSON(const RebuildResult& v);
nlohmann::ordered_json ToJSON(const Item& v);
nlohmann::ordered_json ToJSON(const NewItem& v);
nlohmann::ordered_json ToJSON(const ItemPatch& v);
nlohmann::ordered_json ToJSON(const DeleteResult& v);
nlohmann::ordered_json ToJSON(const Instruction& v);
nlohmann::ordered_json ToJSON(const InstructionResult& v);
nlohmann::ordered_json ToJSON(const Settings& v);
nlohmann::ordered_json ToJSON(const SettingsPatch& v);  // the form sent to the server
nlohmann::ordered_json ToJSON(const RunInfo& v);
nlohmann::ordered_json ToJSON(const SynthesisStatus& v);
nlohmann::ordered_json ToJSON(const PersonalStatus& v);
nlohmann::ordered_json ToJSON(const SynthesizeResult& v);
nlohmann::ordered_json ToJSON(const ContextResult& v);
nlohmann::ordered_json ToJSON(const ImportPromptResult& v);
nlohmann::ordered_json ToJSON(const ImportRequest& v);
nlohmann::ordered_json ToJSON(const ParsedLine& v);
nlohmann::ordered_json ToJSON(const ImportResult& v);
nlohmann::ordered_json ToJSON(const ExportDocument& v);
nlohmann::ordered_json ToJSON(const ResetResult& v);
nlohmann::ordered_json ToJSON(const EngineStatus& v);

// Decoders as a record decoder reads the server's answers: unknown keys
// ignored, absent or null keys keep the zero value, a wrong type fails.
Result<void> FromJSON(const nlohmann::ordered_json& j, Message& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, AppendRequest& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, AppendResponse& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, Conversation& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, SearchResult& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, DeleteConversationResult& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, ClearResult& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, RebuildResult& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, Item& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, NewItem& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, ItemPatch& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, DeleteResult& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, Instruction& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, InstructionResult& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, Settings& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, PersonalStatus& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, SynthesizeResult& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, ContextResult& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, ImportPromptResult& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, ImportRequest& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, ImportResult& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, ExportDocument& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, ResetResult& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, EngineStatus& out);

// The front-end's form of a settings patch: the three optional booleans,
// "model" (a string, or null to clear it) and "clear_model".
Result<SettingsPatch> ReadSettingsPatch(std::string_view body);

// ---- errors ----

// An answer outside 200-299.
struct APIError {
  int Status = 0;
  std::string Reason;   // the server's machine-readable reason; may be empty
  std::string Message;  // at most 200 bytes; may be empty
  std::string Error() const;
};

// The APIError of an error body: the {"error":{"message","reason"}}
// envelope, else the trimmed body itself, clipped to 200 bytes.
APIError parseAPIError(int status, std::string_view body);
// At most 200 bytes, never splitting a character.
std::string clip(std::string_view s);

// True when err is or wraps an APIError with this reason.
bool IsReason(const Error& err, std::string_view reason);
// The HTTP status of the APIError err is or wraps; 0 otherwise.
int StatusOf(const Error& err);

// ---- the client ----

class Client {
 public:
  // base without its trailing slashes; a null hc: a transport of the
  // process whose requests each end after 30 seconds.
  Client(std::string_view base, std::string api_key, std::string user_id, std::shared_ptr<const HTTPClient> hc);

  const std::string& UserID() const { return userID_; }
  const std::string& BaseURL() const { return base_; }
  const std::string& APIKey() const { return apiKey_; }
  const std::shared_ptr<const HTTPClient>& HTTP() const { return hc_; }

  // The health proof of the server, over this client's transport.
  Result<void> Health(const Context& ctx) const;

  Result<recallo::EngineStatus> EngineStatus(const Context& ctx) const;
  Result<AppendResponse> AppendMessages(const Context& ctx, std::string_view conversation_id,
                                        const AppendRequest& req) const;
  Result<std::vector<Conversation>> ListConversations(const Context& ctx, const ListConversationsParams& p) const;
  Result<std::vector<SearchResult>> SearchConversations(const Context& ctx, const SearchParams& p) const;
  Result<DeleteConversationResult> DeleteConversation(const Context& ctx, std::string_view id) const;
  Result<ClearResult> ClearConversations(const Context& ctx) const;
  Result<RebuildResult> RebuildConversations(const Context& ctx) const;
  Result<std::vector<recallo::Item>> ListItems(const Context& ctx, const ItemFilter& f) const;
  Result<recallo::Item> CreateItem(const Context& ctx, const NewItem& item) const;
  Result<recallo::Item> UpdateItem(const Context& ctx, std::string_view id, const ItemPatch& patch) const;
  Result<DeleteResult> DeleteItem(const Context& ctx, std::string_view id) const;
  Result<InstructionResult> Instruct(const Context& ctx, std::string_view text,
                                     const std::optional<std::string>& project) const;
  Result<std::vector<Instruction>> ListInstructions(const Context& ctx) const;
  Result<DeleteResult> DeleteInstruction(const Context& ctx, std::string_view id) const;
  Result<Settings> GetSettings(const Context& ctx) const;
  Result<Settings> UpdateSettings(const Context& ctx, const SettingsPatch& patch) const;
  Result<PersonalStatus> Status(const Context& ctx) const;
  Result<SynthesizeResult> Synthesize(const Context& ctx, bool wait) const;
  Result<ContextResult> GetContext(const Context& ctx, const ContextParams& p) const;
  Result<ImportPromptResult> ImportPrompt(const Context& ctx, std::string_view lang) const;
  Result<ImportResult> Import(const Context& ctx, const ImportRequest& req) const;
  // The answer body undecoded; format "json" (also for "") or "markdown".
  Result<std::string> Export(const Context& ctx, std::string_view format) const;
  Result<recallo::ExportDocument> ExportDocument(const Context& ctx) const;
  Result<ResetResult> Reset(const Context& ctx) const;

  using Query = std::map<std::string, std::string>;
  // One request: the body bytes of a 2xx answer.
  Result<std::string> doRaw(const Context& ctx, std::string_view method, std::string_view path, const Query& query,
                            const nlohmann::ordered_json* body) const;

 private:
  std::string base_;
  std::string apiKey_;
  std::string userID_;
  std::shared_ptr<const HTTPClient> hc_;
};

std::shared_ptr<const Client> NewClient(std::string_view base, std::string api_key, std::string user_id,
                                        std::shared_ptr<const HTTPClient> hc = nullptr);

// An id as one path segment: "/" as %2F, a space as %20.
std::string pathSegment(std::string_view id);
// Keys in ascending order, values escaped as query components.
std::string encodeQuery(const Client::Query& q);

}  // namespace deck::recallo
