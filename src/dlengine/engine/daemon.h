// The download daemon: task records in its data folder, downloads carried out
// by aria2, its configuration (seeded on the first run) and its own events.
#pragma once

namespace deck::dlengine::engine {

// The program's body; returns its exit code.
int RunDaemon();

}  // namespace deck::dlengine::engine
