add_executable(hq_udp_tests ${CMAKE_CURRENT_LIST_DIR}/udp_socket_test.cc)
target_link_libraries(hq_udp_tests PRIVATE hq_quic_udp GTest::gtest_main)
hq_add_gtest(hq_udp_tests unit engine)
