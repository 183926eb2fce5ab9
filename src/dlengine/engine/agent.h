// The download agent: the one program the host starts. It serves the host on
// loopback ("/ping", blob uploads, "/rpc"), starts the daemon and relays the
// daemon's methods and events, and keeps captured links and preferences.
#pragma once

namespace deck::dlengine::engine {

// The program's body; returns its exit code.
int RunAgent();

}  // namespace deck::dlengine::engine
