#include "localstack/errors.h"

namespace deck::localstack {

namespace {
// What travels inside a deck::Error: the record under a name that may carry
// the text method the typed errors need.
struct carried {
  localstack::Error rec;
  std::string Error() const { return rec.String(); }
};
}  // namespace

std::string Error::String() const { return Code + ": " + Message; }

deck::Error Error::ToError() const {
  if (Err) return deck::Error::Typed(carried{*this}, *Err);
  return deck::Error::Typed(carried{*this});
}

deck::Error WrapErr(std::string_view code, std::string message, const deck::Error& cause) {
  return Error{std::string(code), std::move(message), cause}.ToError();
}

const Error* AsError(const deck::Error& err) {
  const carried* c = err.As<carried>();
  return c ? &c->rec : nullptr;
}

std::string CodeOf(const deck::Error& err) {
  const Error* e = AsError(err);
  return e ? e->Code : std::string();
}

}  // namespace deck::localstack
