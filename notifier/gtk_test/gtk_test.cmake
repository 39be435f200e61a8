# Tests of the desktop front-end. Each test starts its own X server (Xvfb),
# session bus, mock notification server and mock StatusNotifierWatcher
# (desktop_session.h), and skips when those tools are missing
# (tools/deps/gtk.txt installs them).
set(KESTRUNE_GTK_TEST_DIR ${CMAKE_SOURCE_DIR}/notifier/gtk_test)
add_library(gtk_desktop_session STATIC ${KESTRUNE_GTK_TEST_DIR}/desktop_session.cc)
target_link_libraries(gtk_desktop_session PUBLIC PkgConfig::KESTRUNE_GTK GTest::gtest)
target_compile_definitions(gtk_desktop_session PRIVATE
  KESTRUNE_GTK_TEST_DIR="${KESTRUNE_GTK_TEST_DIR}")

kestrune_add_tests(ui_gtk_tests
  ${KESTRUNE_GTK_TEST_DIR}/ui_gtk_test.cc
  LIBS gtk_desktop_session notifier platform_testing)
kestrune_add_tests(gtk_e2e_tests
  ${KESTRUNE_GTK_TEST_DIR}/gtk_e2e_test.cc
  LIBS gtk_desktop_session kext_client platform_testing)

# The desktop and autostart entries must pass desktop-file-validate.
find_program(KESTRUNE_DESKTOP_FILE_VALIDATE desktop-file-validate)
if(KESTRUNE_DESKTOP_FILE_VALIDATE)
  foreach(entry KestruneNotify KestruneNotify-autostart)
    add_test(NAME desktop_entry_${entry}
             COMMAND ${KESTRUNE_DESKTOP_FILE_VALIDATE}
                     ${CMAKE_SOURCE_DIR}/packaging/desktop/${entry}.desktop)
    set_tests_properties(desktop_entry_${entry} PROPERTIES FAIL_REGULAR_EXPRESSION "error|warning|hint")
  endforeach()
endif()
