add_executable(config_bench ${CMAKE_CURRENT_LIST_DIR}/config_bench.cc)
target_link_libraries(config_bench PRIVATE config kext_client_testing benchmark::benchmark)
