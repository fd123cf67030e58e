# The engine alone; its endpoints come from the test support.
if(TARGET hq_test_support)
  add_executable(hq_engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cc)
  target_link_libraries(hq_engine_bench PRIVATE hq_test_support benchmark::benchmark)
endif()
