# The user-interface platform: the interface, the console back-end, the fake,
# the user's files and defaults (XML property lists through the property-list
# service), and the look-ups the notifier makes per event.
list(APPEND KESTRUNE_PLATFORM_SOURCES
  event_lookups.cc
  ui.cc
  ui_console.cc
  ui_fake.cc
  user_defaults.cc
  user_files.cc
)
list(APPEND KESTRUNE_PLATFORM_TESTS
  event_lookups_test.cc
  ui_console_test.cc
  user_defaults_test.cc
  user_files_test.cc
)
