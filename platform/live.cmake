# Live interception: the netfilter queue, the iptables rules that feed it and
# the lookup of a packet's owning socket and process.
pkg_check_modules(KESTRUNE_NFQ REQUIRED IMPORTED_TARGET libnetfilter_queue libmnl)
list(APPEND KESTRUNE_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/iptables.cc
  ${CMAKE_CURRENT_LIST_DIR}/iptables_fake.cc
  ${CMAKE_CURRENT_LIST_DIR}/nfqueue.cc
  ${CMAKE_CURRENT_LIST_DIR}/nfqueue_fake.cc
  ${CMAKE_CURRENT_LIST_DIR}/proc_sockets.cc
  ${CMAKE_CURRENT_LIST_DIR}/sock_diag.cc
  ${CMAKE_CURRENT_LIST_DIR}/sock_diag_fake.cc
)
list(APPEND KESTRUNE_PLATFORM_LIBS PkgConfig::KESTRUNE_NFQ)
list(APPEND KESTRUNE_PLATFORM_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/iptables_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/proc_sockets_test.cc
)
