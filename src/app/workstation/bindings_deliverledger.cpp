#include <mutex>

#include <nlohmann/json.hpp>

#include "app/workstation/register.h"
#include "datadir/datadir.h"

namespace deck::app {

Result<deliverledger::Store*> deliverStore() {
  // Opened once; the data folder, never the shared temporary one, holds it.
  static std::once_flag once;
  static Result<std::unique_ptr<deliverledger::Store>> opened = Fail("not opened");
  std::call_once(once, [] { opened = deliverledger::Open(datadir::AppDataBaseDir()); });
  if (!opened) return Fail(opened.error());
  return opened->get();
}

Result<bind::Json> DeliverLedgerList() {
  auto store = deliverStore();
  if (!store) return Fail(store.error());
  auto list = (*store)->List();
  if (list.empty()) return bind::Json(nullptr);
  bind::Json out = bind::Json::array();
  for (const auto& e : list) out.push_back(e);
  return out;
}

Result<void> DeliverLedgerRecord(const std::string& path, const std::string& hash, const std::string& source,
                                 const std::string& tool_id) {
  auto store = deliverStore();
  if (!store) return Fail(store.error());
  return (*store)->Record(path, hash, source, tool_id, Now());
}

}  // namespace deck::app
