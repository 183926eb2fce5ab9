// The hooks area: the hook studio's front-end methods. So far the catalogue
// and the reference tables the editor shows beside a hook.
#pragma once

#include "app/bindings.h"
#include "hookstudio/reference.h"

namespace deck::hookstudio {
// The page's JSON of the catalogue record.
void to_json(Json& j, const Spec& s);
}  // namespace deck::hookstudio

namespace deck::bind {
template <>
struct TsRecord<hookstudio::Spec> {
  static constexpr std::string_view kName = "HookStudioSpec";
  static std::string Declaration() { return hookstudio::SpecTsDeclaration(); }
};
}  // namespace deck::bind

namespace deck::app {

// Every front-end method of the area.
Result<void> RegisterHooksBindings(bind::BindingTable& table);

}  // namespace deck::app
