#include "diskkeeper/errors.h"

namespace deck::diskkeeper {

namespace {
struct Carried {
  diskkeeper::Error rec;
  std::string Error() const { return rec.Text(); }
};
}  // namespace

std::string Error::Text() const {
  std::string out = Kind + ": " + Msg;
  if (Err) out += ": " + Err->message();
  return out;
}

deck::Error Error::ToError() const {
  if (Err) return deck::Error::Typed(Carried{*this}, *Err);
  return deck::Error::Typed(Carried{*this});
}

deck::Error MakeError(std::string_view kind, std::string msg, std::optional<deck::Error> cause) {
  Error e;
  e.Kind = std::string(kind);
  e.Msg = std::move(msg);
  e.Err = std::move(cause);
  return e.ToError();
}

const Error* AsError(const deck::Error& err) {
  if (const Carried* c = err.As<Carried>()) return &c->rec;
  return nullptr;
}

std::string ErrorKind(const deck::Error& err) {
  if (const Error* e = AsError(err)) return e->Kind;
  // A record that lost its type on the way (a child's message) still names
  // its kind at the start of the text.
  const std::string text = err.message();
  for (std::string_view k : {kKindUnsupported, kKindPlanStale, kKindPlanInvalid, kKindBusy, kKindNotFound, kKindFailed}) {
    if (text.starts_with(std::string(k) + ":")) return std::string(k);
  }
  return {};
}

}  // namespace deck::diskkeeper
