# Bundles opened by path and found by identifier, with their auxiliary
# executables (Contents/MacOS/).
list(APPEND KESTRUNE_PLATFORM_SOURCES bundle.cc)
list(APPEND KESTRUNE_PLATFORM_TESTS bundle_test.cc)
