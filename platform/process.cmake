# Process services of the daemon: the process table, process events, the
# pid-file lock and the daemon's signals and identity.
list(APPEND KESTRUNE_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/daemon_host.cc
  ${CMAKE_CURRENT_LIST_DIR}/pid_lock.cc
  ${CMAKE_CURRENT_LIST_DIR}/proc_events.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_table.cc
)
list(APPEND KESTRUNE_PLATFORM_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/process_services_test.cc
)
