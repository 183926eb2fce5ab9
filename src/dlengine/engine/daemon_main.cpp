// deck-dl-daemon: the download engine's daemon, started by the agent.
#include "dlengine/engine/daemon.h"

int main() { return deck::dlengine::engine::RunDaemon(); }
