#include "dlengine/errors.h"

#include <nlohmann/json.hpp>

namespace deck::dlengine {

namespace {
// The payload that carries a record inside a deck::Error.
struct Carried {
  dlengine::Error rec;
  std::string Error() const { return rec.Text(); }
};
}  // namespace

nlohmann::ordered_json ErrorInfo::ToJSON() const {
  nlohmann::ordered_json j;
  j["kind"] = Kind;
  j["message"] = Message;
  if (!Hint.empty()) j["hint"] = Hint;
  if (!PortOwner.empty()) j["portOwner"] = PortOwner;
  return j;
}

std::string Error::Text() const {
  std::string s = Kind + ": " + Message;
  if (Err) s += ": " + Err->message();
  return s;
}

ErrorInfo Error::Info() const { return ErrorInfo{Kind, Message, Hint, PortOwner}; }

deck::Error Error::ToError() const {
  if (Err) return deck::Error::Typed(Carried{*this}, *Err);
  return deck::Error::Typed(Carried{*this});
}

Error NewError(std::string_view kind, std::string message, std::optional<deck::Error> cause) {
  Error e;
  e.Kind = std::string(kind);
  e.Message = std::move(message);
  e.Err = std::move(cause);
  return e;
}

deck::Error MakeError(std::string_view kind, std::string message, std::optional<deck::Error> cause) {
  return NewError(kind, std::move(message), std::move(cause)).ToError();
}

const Error* AsError(const deck::Error& err) {
  if (const Carried* c = err.As<Carried>()) return &c->rec;
  return nullptr;
}

std::optional<ErrorInfo> InfoOf(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  return err->Info();
}

std::string ErrorKind(const deck::Error& err) {
  if (const Error* rec = AsError(err)) return rec->Kind;
  const std::string& text = err.message();
  for (std::string_view kind : kKnownKinds) {
    if (text.size() > kind.size() && text.compare(0, kind.size(), kind) == 0 && text[kind.size()] == ':')
      return std::string(kind);
  }
  return "";
}

std::string ErrorKind(const std::optional<deck::Error>& err) { return err ? ErrorKind(*err) : std::string(); }

std::optional<Error> asDlError(const std::optional<deck::Error>& err, std::string_view fallback) {
  if (!err) return std::nullopt;
  // A carried record's own node has the record's text; an error that merely
  // wraps one has a text of its own around it.
  if (const Error* rec = AsError(*err); rec != nullptr && rec->Text() == err->message()) return *rec;
  return NewError(fallback, err->message(), *err);
}

}  // namespace deck::dlengine
