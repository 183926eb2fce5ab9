// deck-dl-nmh: the relay a browser starts as the native-messaging host
// "com.ravozizu.nmh", with the calling extension's origin as argument.
#include "base/files.h"
#include "dlengine/engine/common.h"
#include "dlengine/engine/nmh.h"

int main() {
  auto self = deck::ResolveLinks("/proc/self/exe");
  deck::dlengine::engine::ExitNow(deck::dlengine::engine::RunRelay(self ? *self : ""));
}
