# Property lists: the value model and XML reading and writing through libplist.
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET libplist-2.0)
list(APPEND KESTRUNE_PLATFORM_SOURCES property_list.cc property_list_libplist.cc darwin_errno.cc)
list(APPEND KESTRUNE_PLATFORM_LIBS PkgConfig::LIBPLIST)
list(APPEND KESTRUNE_PLATFORM_TESTS property_list_test.cc darwin_errno_test.cc)
if(KESTRUNE_FUZZ)
  # Coverage for the fuzz target of the helper channel's readers.
  set_source_files_properties(property_list.cc property_list_libplist.cc
    PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
endif()
