// KestruneNotify: the user's status-bar application that reports the
// filter's connection events. KESTRUNE_UI chooses the front-end.
#include "notifier/ignore_list.h"
#include "notifier/main_interface.h"
#include "platform/ui.h"

int main(int argc, char** argv) {
  return kestrune::NSApplicationMain(argc, argv, kestrune::kNotifyDomain,
                                     [](kestrune::UserInterface* ui) {
                                       return kestrune::LoadKestruneNotifyInterface(ui);
                                     });
}
