#include "base/context.h"

namespace deck {

const Error& ErrContextCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& ErrContextDeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

}  // namespace deck
