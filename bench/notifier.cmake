add_executable(notifier_bench ${CMAKE_CURRENT_LIST_DIR}/notifier_bench.cc)
target_link_libraries(notifier_bench PRIVATE notifier kext_client_testing benchmark::benchmark)
