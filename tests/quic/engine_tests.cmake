add_executable(hq_engine_tests
  ${CMAKE_CURRENT_LIST_DIR}/engine_admission_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_close_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_datagram_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_dual_stack_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_flood_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_handshake_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_stream_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_window_test.cc)
target_link_libraries(hq_engine_tests PRIVATE hq_quic hq_transport hq_identity hq_test_support GTest::gtest_main)
hq_add_gtest(hq_engine_tests engine)

# Wraps two ngtcp2 functions to see how the engine calls them, so it runs
# alone.
add_executable(hq_engine_reentry_tests ${CMAKE_CURRENT_LIST_DIR}/engine_reentry_test.cc)
target_link_libraries(hq_engine_reentry_tests PRIVATE hq_quic hq_transport hq_identity hq_test_support
                                                      GTest::gtest_main ${CMAKE_DL_LIBS})
hq_add_gtest(hq_engine_reentry_tests engine)

# The 30-second idle time-out.
add_executable(hq_engine_slow_tests ${CMAKE_CURRENT_LIST_DIR}/engine_idle_test.cc)
target_link_libraries(hq_engine_slow_tests PRIVATE hq_quic hq_transport hq_identity hq_test_support GTest::gtest_main)
hq_add_gtest(hq_engine_slow_tests engine slow)

# The engine's containers, on their own.
add_executable(hq_fifo_tests ${CMAKE_CURRENT_LIST_DIR}/fifo_test.cc)
target_include_directories(hq_fifo_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(hq_fifo_tests PRIVATE GTest::gtest_main)
hq_add_gtest(hq_fifo_tests unit engine)

add_executable(hq_datagram_queue_tests ${CMAKE_CURRENT_LIST_DIR}/datagram_queue_test.cc)
target_include_directories(hq_datagram_queue_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(hq_datagram_queue_tests PRIVATE GTest::gtest_main)
hq_add_gtest(hq_datagram_queue_tests unit engine)

add_executable(hq_stream_credit_tests ${CMAKE_CURRENT_LIST_DIR}/stream_credit_test.cc)
target_include_directories(hq_stream_credit_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(hq_stream_credit_tests PRIVATE GTest::gtest_main)
hq_add_gtest(hq_stream_credit_tests unit engine)

add_executable(hq_stateless_reset_length_tests ${CMAKE_CURRENT_LIST_DIR}/stateless_reset_length_test.cc)
target_include_directories(hq_stateless_reset_length_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(hq_stateless_reset_length_tests PRIVATE PkgConfig::NGTCP2 GTest::gtest_main)
hq_add_gtest(hq_stateless_reset_length_tests unit engine)

add_executable(hq_admission_parts_tests ${CMAKE_CURRENT_LIST_DIR}/admission_parts_test.cc)
target_link_libraries(hq_admission_parts_tests PRIVATE hq_quic GTest::gtest_main)
hq_add_gtest(hq_admission_parts_tests unit engine)

# The engine's timers on a clock the test moves.
add_executable(hq_engine_clock_tests ${CMAKE_CURRENT_LIST_DIR}/engine_clock_test.cc)
target_link_libraries(hq_engine_clock_tests PRIVATE hq_quic hq_transport hq_identity hq_test_support GTest::gtest_main)
hq_add_gtest(hq_engine_clock_tests engine)
