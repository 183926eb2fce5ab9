#include "base/context.h"

namespace deck {

const Error& ErrContextCanceled() {
  static const Error& err = *new Error("context canceled");
  return err;
}

const Error& ErrContextDeadlineExceeded() {
  static const Error& err = *new Error("context deadline exceeded");
  return err;
}

}  // namespace deck
