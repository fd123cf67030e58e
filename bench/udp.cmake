add_executable(hq_udp_bench ${CMAKE_CURRENT_LIST_DIR}/udp_bench.cc)
target_link_libraries(hq_udp_bench PRIVATE hq_quic_udp benchmark::benchmark)
