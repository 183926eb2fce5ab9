// The local constellation in the application: this program's presence record
// ("deck", kept fresh while the program runs and removed when it stops), the
// local model test the probes use, and GetConstellation, the picture of the
// sibling programs, their capabilities and the features they make possible.
#pragma once

#include "app/bindings.h"
#include "base/context.h"
#include "bind/bind.h"
#include "presence/constellation.h"
#include "presence/presence.h"

namespace deck::bind {
template <>
struct TsRecord<presence::Constellation> {
  static constexpr std::string_view kName = "Constellation";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

class App;

// Builds and starts this program's publisher (the start-up task
// "presence-publish"); nothing without a home folder or a device id.
void startPresence(App& app);
// Stops the publisher started above, which deletes the record; safe to call twice.
void stopPresence();
// The publisher's refresh: the gateway's address while it runs, the resident memory.
void refreshPresence(App& app, presence::Record& rec);
// Ollama and LM Studio within the context, as the probes report them.
std::pair<bool, std::string> probeLocalModels(const Context& ctx);
presence::Constellation buildConstellation(const Context& ctx);

// Never fails: what cannot be read makes the picture emptier.
Result<presence::Constellation> GetConstellation();

Result<void> RegisterPresenceBindings(bind::BindingTable& table);

}  // namespace deck::app
