// KestrunePrefs ("Kestrune Preferences"): the firewall's preference pane in
// a window of its own, one per user. KESTRUNE_UI chooses the front-end.
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "platform/ui/ui.h"
#include "prefs/pref_pane.h"
#include "platform/ui/single_instance.h"

namespace {
constexpr char kPrefsDomain[] = "com.corvitan.KestrunePrefs";
}

int main(int argc, char** argv) {
  kestrune::SingleInstance instance;
  std::string error;
  switch (instance.Claim(kestrune::SingleInstance::DefaultFolder(), "KestrunePrefs", &error)) {
    case kestrune::SingleInstance::Outcome::kRaised:
      fprintf(stderr, "KestrunePrefs: already open; its window was brought to the front\n");
      return 0;
    case kestrune::SingleInstance::Outcome::kFailed:
      // Better a second window than none.
      fprintf(stderr, "KestrunePrefs: cannot tell whether it is already open: %s\n", error.c_str());
      break;
    case kestrune::SingleInstance::Outcome::kFirst:
      break;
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
