# The desktop front-end of the user interface (GTK 3, libnotify,
# libayatana-appindicator3). Built only when all three are found, so a
# machine without them still builds the console front-end; ui.cc offers
# "gtk" when KESTRUNE_HAVE_GTK_UI is defined.
include(GNUInstallDirs)
pkg_check_modules(KESTRUNE_GTK IMPORTED_TARGET gtk+-3.0 libnotify ayatana-appindicator3-0.1)

# The icon: the scalable one goes where the packaging installs
# ${KESTRUNE_ICONS} (hicolor/scalable/apps); the bitmap to hicolor/48x48.
set(KESTRUNE_ICONS ${CMAKE_SOURCE_DIR}/packaging/icons/kestrune_tiny.svg PARENT_SCOPE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/kestrune_tiny.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps)
# The same layout in the build tree, beside the programs' folders, where the
# front-end looks first (<program folder>/../share/icons).
configure_file(${CMAKE_SOURCE_DIR}/packaging/icons/kestrune_tiny.svg
               ${CMAKE_BINARY_DIR}/share/icons/hicolor/scalable/apps/kestrune_tiny.svg COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/icons/kestrune_tiny.png
               ${CMAKE_BINARY_DIR}/share/icons/hicolor/48x48/apps/kestrune_tiny.png COPYONLY)

if(KESTRUNE_GTK_FOUND)
  message(STATUS "Desktop front-end: GTK ${KESTRUNE_GTK_gtk+-3.0_VERSION}")
  list(APPEND KESTRUNE_PLATFORM_SOURCES ui_gtk.cc)
  list(APPEND KESTRUNE_PLATFORM_LIBS PkgConfig::KESTRUNE_GTK)
  set_property(SOURCE ui.cc APPEND PROPERTY COMPILE_DEFINITIONS KESTRUNE_HAVE_GTK_UI)
  # Its tests run the front-end under a private X server and session bus.
  include(${CMAKE_SOURCE_DIR}/notifier/gtk_test/gtk_test.cmake)
else()
  message(STATUS "Desktop front-end: not built (GTK 3, libnotify or libayatana-appindicator3 missing)")
endif()
