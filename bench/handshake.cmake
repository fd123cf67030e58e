add_executable(hq_handshake_bench ${CMAKE_CURRENT_LIST_DIR}/handshake_bench.cc)
target_link_libraries(hq_handshake_bench PRIVATE halvora_quic benchmark::benchmark)
