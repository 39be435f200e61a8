# The service manager's check-in through the socket-activation protocol.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
list(APPEND KESTRUNE_PLATFORM_SOURCES launch.cc)
list(APPEND KESTRUNE_PLATFORM_LIBS PkgConfig::LIBSYSTEMD)
list(APPEND KESTRUNE_PLATFORM_TESTS launch_test.cc)
