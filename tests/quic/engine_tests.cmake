add_executable(hq_engine_tests
  ${CMAKE_CURRENT_LIST_DIR}/engine_handshake_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_stream_test.cc)
target_link_libraries(hq_engine_tests PRIVATE hq_quic hq_transport hq_identity GTest::gtest_main)
hq_add_gtest(hq_engine_tests engine)
