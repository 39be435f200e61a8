# Authorization Services: polkit on the system bus, else the local authority.
pkg_check_modules(POLKIT REQUIRED IMPORTED_TARGET polkit-gobject-1)
list(APPEND KESTRUNE_PLATFORM_SOURCES authorization_common.cc authorization_linux.cc rights_authority_polkit.cc)
list(APPEND KESTRUNE_PLATFORM_LIBS PkgConfig::POLKIT)
list(APPEND KESTRUNE_PLATFORM_TESTS authorization_test.cc rights_authority_test.cc)
