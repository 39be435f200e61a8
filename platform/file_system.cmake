# Whole-file reads and atomic replacement of files, over a small POSIX seam
# with a failure-injecting fake.
list(APPEND KESTRUNE_PLATFORM_SOURCES file_system.cc)
list(APPEND KESTRUNE_PLATFORM_TESTS file_system_test.cc)
