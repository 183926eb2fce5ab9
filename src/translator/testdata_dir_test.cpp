#include "base/testutil.h"
#include "translator/golden_test_util.h"

namespace deck::translator::testing {

std::filesystem::path TestdataDir() { return DECK_TRANSLATOR_TESTDATA; }

}  // namespace deck::translator::testing
