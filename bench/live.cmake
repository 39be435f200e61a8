# Live interception: loopback connects through the packet queue against the
# same connects without the rules, and the packet path's own cost. Needs root
# (it runs inside a network namespace of its own).
add_executable(live_bench ${CMAKE_CURRENT_LIST_DIR}/live_bench.cc)
target_link_libraries(live_bench PRIVATE kext_standin_live_testing benchmark::benchmark)
