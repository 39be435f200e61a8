// KestrunePrefs ("Kestrune Preferences"): the firewall's preference pane in
// a window of its own, one per user. KESTRUNE_UI chooses the front-end.
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "platform/base/program_options.h"
#include "platform/ui/single_instance.h"
#include "platform/ui/ui.h"
#include "prefs/pref_pane.h"

namespace {
constexpr char kPrefsDomain[] = "com.corvitan.KestrunePrefs";

constexpr char kUsage[] =
    "usage: KestrunePrefs [--help | --version]\n"
    "  the firewall's preference pane: the filter's switches and rules, the daemon\n"
    "  and the helper tool's state; changes need the right system.preferences.security\n"
    "  --help             write this text and exit\n"
    "  --version          write the version and exit\n"
    "  KESTRUNE_UI        gtk or console (default: gtk when a display is set)\n"
    "  DISPLAY            the X display of the gtk front-end\n"
    "  WAYLAND_DISPLAY    the Wayland display of the gtk front-end\n"
    "  XDG_RUNTIME_DIR    where the one-instance-per-user lock and socket are kept\n"
    "  HOME               where the pane's preferences are kept\n"
    "  KESTRUNE_ROOT      root prefix of every system path (default /)\n";
}  // namespace

int main(int argc, char** argv) {
  if (int status = kestrune::AnswerProgramOptions(argc, argv, "KestrunePrefs", kUsage,
                                                  kestrune::ProgramArguments::kNone);
      status != kestrune::kRunProgram) {
    return status;
  }
  kestrune::SingleInstance instance;
  kestrune::SingleInstance::Outcome outcome;
  kestrune::SysResult claimed =
      instance.Claim(kestrune::SingleInstance::DefaultFolder(), "KestrunePrefs", &outcome);
  if (!claimed.ok()) {
    // Better a second window than none.
    fprintf(stderr, "KestrunePrefs: cannot tell whether it is already open: %s\n",
            claimed.ToString().c_str());
  } else if (outcome == kestrune::SingleInstance::Outcome::kRaised) {
    fprintf(stderr, "KestrunePrefs: already open; its window was brought to the front\n");
    return 0;
  }

  std::unique_ptr<kestrune::UserInterface> ui =
      kestrune::CreateUserInterface(kestrune::ChosenUserInterfaceKind(), kPrefsDomain, &argc, &argv);
  if (ui == nullptr) return 1;
  int status;
  {
    kestrune::KestrunePrefPane pane(ui.get());
    instance.Listen(ui->application(), [&pane] { pane.show(); });
    pane.show();
    pane.startRefreshing();
    status = ui->application()->run();
    // The lock closes with the window, also when the loop ends otherwise.
    pane.lock();
    instance.Stop();
  }
  ui->standardUserDefaults()->synchronize();
  // The interface is left as it is, as NSApplicationMain leaves it: the
  // desktop libraries keep state of their own until the process ends.
  fflush(nullptr);
  _Exit(status);
}
