# The attacker's load generator needs the raw clients of the test support.
if(TARGET hq_test_support)
  add_executable(hq_flood_bench ${CMAKE_CURRENT_LIST_DIR}/flood_bench.cc)
  target_link_libraries(hq_flood_bench PRIVATE hq_test_support)
endif()
