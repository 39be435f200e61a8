# The helper channel: request round trips through the real KSHelperTool, and
# reading a frame of the largest size.
add_executable(helper_bench ${CMAKE_CURRENT_LIST_DIR}/helper_bench.cc)
target_link_libraries(helper_bench PRIVATE helper_channel_testing benchmark::benchmark)
target_compile_definitions(helper_bench PRIVATE KESTRUNE_BUILD_DIR_DEFAULT="${CMAKE_BINARY_DIR}")
add_dependencies(helper_bench KSHelperTool)
