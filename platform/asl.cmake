# The helper tool's log client: syslog ident "HelperTools", copied to stderr.
list(APPEND KESTRUNE_PLATFORM_SOURCES asl.cc)
list(APPEND KESTRUNE_PLATFORM_TESTS asl_test.cc)
