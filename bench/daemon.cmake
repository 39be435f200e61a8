add_executable(daemon_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cc)
target_link_libraries(daemon_bench PRIVATE daemon kext_client_testing benchmark::benchmark)

# Run by hand, as root: a fork storm against the real daemon.
add_executable(daemon_burst ${CMAKE_CURRENT_LIST_DIR}/daemon_burst.cc)
target_link_libraries(daemon_burst PRIVATE kext_client platform_testing)
