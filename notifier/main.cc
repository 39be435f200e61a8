// KestruneNotify: the user's status-bar application that reports the
// filter's connection events. KESTRUNE_UI chooses the front-end.
#include <memory>

#include "notifier/conf_gui_persister.h"
#include "notifier/ignore_list.h"
#include "notifier/main_interface.h"
#include "notifier/notify_actions.h"
#include "platform/auth/authorization.h"
#include "platform/base/program_options.h"
#include "platform/ui/ui.h"

namespace {

constexpr char kUsage[] =
    "usage: KestruneNotify [--help | --version]\n"
    "  the status-bar application that reports the filter's connections and, on a\n"
    "  click, adds or removes the application's rule\n"
    "  --help             write this text and exit\n"
    "  --version          write the version and exit\n"
    "  KESTRUNE_UI        gtk or console (default: gtk when a display is set)\n"
    "  DISPLAY            the X display of the gtk front-end\n"
    "  WAYLAND_DISPLAY    the Wayland display of the gtk front-end\n"
    "  HOME               where the preferences and the ignore list are kept\n"
    "  KESTRUNE_ROOT      root prefix of every system path (default /)\n"
    "  PHLogInteractions  a non-zero number: log each exchange with the helper tool\n";

}  // namespace

// Options are answered before any front-end starts, so --help and --version return here without
// needing a display; otherwise the exit status is whatever NSApplicationMain returns.
int main(int argc, char** argv) {
  if (int status = kestrune::AnswerProgramOptions(argc, argv, "KestruneNotify", kUsage,
                                                  kestrune::ProgramArguments::kNone);
      status != kestrune::kRunProgram) {
    return status;
  }
  // The lambda is the loader: it receives the front-end's UserInterface and hands back the wired
  // main interface, which owns the delegate, the ignore list and the actions handler.
  return kestrune::NSApplicationMain(
      argc, argv, kestrune::kNotifyDomain, [](kestrune::UserInterface* ui) {
        // Default construction fills in the real services; only make_actions starts out empty, and
        // without it a click would have no handler.
        kestrune::NotifierServices services;
        // A click's change is persisted by a fresh configuration editor on
        // the same filter channel, under the process's authorization.
        kestrune::KernelControl* control = services.control;
        // Captures the two pointers by value rather than the local services object, so the factory
        // does not depend on that object's lifetime. LoadKestruneNotifyInterface calls it once,
        // when the delegate already has its menu items and ignore list.
        services.make_actions = [ui, control](kestrune::KestruneNotifyAppDelegate* delegate)
            -> std::unique_ptr<kestrune::NotificationActions> {
          kestrune::ConfGuiServices editor;
          // Shares the notifier's own KernelControl, so the editor and the delegate reach the
          // filter through one object.
          editor.control = control;
          return std::make_unique<kestrune::KestruneNotifyActions>(
              delegate, kestrune::DefaultAuthorization(),
              std::make_unique<kestrune::ConfGuiPersister>(ui, editor));
        };
        return kestrune::LoadKestruneNotifyInterface(ui, services);
      });
}
