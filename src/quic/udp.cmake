# The UDP socket layer of the engine. Linux gets the batched recvmmsg /
# sendmmsg paths with GSO/GRO; other systems (or HQ_UDP_PORTABLE=ON, to test
# it here) the portable one-datagram-per-call paths.
option(HQ_UDP_PORTABLE "Use the portable UDP socket paths even on Linux" OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT HQ_UDP_PORTABLE)
  set(hq_udp_platform_source udp_socket_linux.cc)
else()
  set(hq_udp_platform_source udp_socket_fallback.cc)
endif()

add_library(hq_quic_udp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/udp_socket.cc
  ${CMAKE_CURRENT_LIST_DIR}/${hq_udp_platform_source})
target_include_directories(hq_quic_udp PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(hq_quic_udp PUBLIC hq_asio)
