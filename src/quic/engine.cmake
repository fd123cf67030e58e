add_library(hq_quic STATIC
  ${CMAKE_CURRENT_LIST_DIR}/clock.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_callbacks.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_datagram_read.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_drive.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_error.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_io.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_reset.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_stats.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_streams.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_write.cc
  ${CMAKE_CURRENT_LIST_DIR}/endpoint.cc
  ${CMAKE_CURRENT_LIST_DIR}/endpoint_admission.cc
  ${CMAKE_CURRENT_LIST_DIR}/free_heap_memory.cc
  ${CMAKE_CURRENT_LIST_DIR}/datagram_arrivals.cc
  ${CMAKE_CURRENT_LIST_DIR}/handshake_activity.cc
  ${CMAKE_CURRENT_LIST_DIR}/retry_token.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_flight.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/transport_error_name.cc)
target_include_directories(hq_quic PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(hq_quic PUBLIC hq_quic_udp hq_async hq_base hq_asio PkgConfig::NGTCP2 PkgConfig::GNUTLS)
