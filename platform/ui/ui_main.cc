// The choice of the user-interface back-end and the program's main loop: kept
// apart from ui.cc so that only the program that shows an interface links the
// desktop back-end (GTK), and everything else that uses the interface, the
// console back-end and the user's files does not.
#include "platform/ui/ui.h"

#include <stdio.h>
#include <stdlib.h>

#include "platform/ui/ui_console.h"
#ifdef KESTRUNE_HAVE_GTK_UI
#include "platform/ui/gtk/ui_gtk.h"
#endif

namespace kestrune {

#ifdef KESTRUNE_HAVE_GTK_UI
static constexpr bool kHaveGtk = true;
#else
static constexpr bool kHaveGtk = false;
#endif

static bool IsSet(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0';
}

std::string ChosenUserInterfaceKind() {
  const char* kind = getenv("KESTRUNE_UI");
  if (kind != nullptr && *kind != '\0') return kind;
  if (kHaveGtk && (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"))) return "gtk";
  return "console";
}

std::unique_ptr<UserInterface> CreateUserInterface(const std::string& kind,
                                                   const std::string& domain, int* argc,
                                                   char*** argv) {
  if (kind == "console") {
    return std::make_unique<ConsoleUserInterface>(
        0, 1, std::make_unique<PlistUserDefaults>(DefaultUserFiles(), domain));
  }
#ifdef KESTRUNE_HAVE_GTK_UI
  if (kind == "gtk") return CreateGtkUserInterface(domain, argc, argv);
#else
  (void)argc;
  (void)argv;
#endif
  fprintf(stderr, "KESTRUNE_UI=%s: no such user interface (use console%s)\n", kind.c_str(),
          kHaveGtk ? " or gtk" : "");
  return nullptr;
}

int NSApplicationMain(int argc, char** argv, const std::string& domain,
                      const MainInterfaceLoader& loader) {
  // Both live until the process ends: the notifier's background worker may
  // still deliver through the interface while the process exits.
  static std::unique_ptr<UserInterface> ui;
  static std::unique_ptr<MainInterface> objects;
  ui = CreateUserInterface(ChosenUserInterfaceKind(), domain, &argc, &argv);
  if (ui == nullptr) return 1;
  objects = loader(ui.get());
  if (objects == nullptr || objects->delegate() == nullptr) return 1;
  objects->delegate()->applicationDidFinishLaunching();
  int status = ui->application()->run();
  ui->standardUserDefaults()->synchronize();
  // Leave without destroying what background threads may be using.
  fflush(nullptr);
  _Exit(status);
}

}  // namespace kestrune
