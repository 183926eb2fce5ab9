#include "app/providers/register.h"

namespace deck::app {

Result<void> RegisterProvidersBindings(bind::BindingTable& table) {
  if (auto r = RegisterProviderBindings(table); !r) return r;
  if (auto r = RegisterProviderImportBindings(table); !r) return r;
  if (auto r = RegisterModelCatalogBindings(table); !r) return r;
  return {};
}

}  // namespace deck::app
