# The user-interface platform: the interface, the console back-end, the fake,
# the user's files and defaults (XML property lists through libplist), and
# the look-ups the notifier makes per event.
pkg_check_modules(KESTRUNE_UI_PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
list(APPEND KESTRUNE_PLATFORM_SOURCES
  event_lookups.cc
  ui.cc
  ui_console.cc
  ui_fake.cc
  user_defaults.cc
  user_files.cc
)
list(APPEND KESTRUNE_PLATFORM_LIBS PkgConfig::KESTRUNE_UI_PLIST)
list(APPEND KESTRUNE_PLATFORM_TESTS
  event_lookups_test.cc
  ui_console_test.cc
  user_defaults_test.cc
  user_files_test.cc
)
