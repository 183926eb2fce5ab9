# CTest starts the tests it expects to take longest first, from its record of
# earlier runs in Testing/Temporary/CTestCostData.txt. A fresh build folder
# (CI's clone) has no record, so it would start them in the order they were
# declared, and a long test declared late would run on alone at the end. Such
# a folder gets its first record from cmake/ctest-costs.txt, the seconds of a
# full run on two cores; CTest replaces the figures with its own as it runs.
set(deck_cost_seed ${PROJECT_SOURCE_DIR}/cmake/ctest-costs.txt)
set(deck_cost_data ${PROJECT_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
if(EXISTS ${deck_cost_seed} AND NOT EXISTS ${deck_cost_data})
  file(STRINGS ${deck_cost_seed} deck_cost_rows REGEX "^[^#]")
  set(deck_cost_text "")
  foreach(row IN LISTS deck_cost_rows)
    if(row MATCHES "^([^ ]+) +([0-9.]+)$")
      string(APPEND deck_cost_text "${CMAKE_MATCH_1} 1 ${CMAKE_MATCH_2}\n")
    endif()
  endforeach()
  string(APPEND deck_cost_text "---\n")
  file(WRITE ${deck_cost_data} "${deck_cost_text}")
endif()
