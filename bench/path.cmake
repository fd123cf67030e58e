add_executable(hq_path_relay ${CMAKE_CURRENT_LIST_DIR}/path_relay.cc)
