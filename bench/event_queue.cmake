add_executable(hq_event_queue_bench ${CMAKE_CURRENT_LIST_DIR}/event_queue_bench.cc)
target_link_libraries(hq_event_queue_bench PRIVATE hq_ffi benchmark::benchmark)
