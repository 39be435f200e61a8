/*
 * Builds the notifier's object graph and wires it by hand: the ignore list with its window, the
 * application delegate with its status menu, then the optional actions handler. Clicks travel from
 * menu items and buttons through lambdas into the delegate, the list or the front-end. Those
 * lambdas hold raw pointers, while the returned KestruneNotifyInterface owns the objects, so it
 * must live as long as the window and menu can still call back.
 */
#include "notifier/main_interface.h"

#include "notifier/open_prefs.h"

namespace kestrune {

std::unique_ptr<KestruneNotifyInterface> LoadKestruneNotifyInterface(
    UserInterface* ui, const NotifierServices& services) {
  auto objects = std::make_unique<KestruneNotifyInterface>();
  objects->ignore_list_ = std::make_unique<KestruneNotifyIgnoreList>(services.files, ui);
  objects->delegate_ =
      std::make_unique<KestruneNotifyAppDelegate>(ui, services.control, services.lookups);
  // Raw pointers for the callbacks below; they stay valid when the unique_ptr to the interface is
  // moved out, because the objects themselves do not move.
  KestruneNotifyAppDelegate* d = objects->delegate_.get();
  KestruneNotifyIgnoreList* list = objects->ignore_list_.get();

  // The ignore-list window: one editable column "name", add and delete.
  TableWindowSpec layout;
  layout.identifier = "ignore";
  layout.title = "Ignore List";
  layout.column_identifier = "name";
  layout.column_title = "Application";
  layout.add_title = "Add";
  layout.delete_title = "Delete";
  layout.delete_initially_enabled = false;  // matches the empty selection
  TableWindow w = ui->newTableWindow(
      layout, [list] { list->addIgnoreApp(); }, [list] { list->delIgnoreApp(); });
  list->setWindow(w.window);
  list->setIgnoreTableView(w.table);
  list->setAddIgnoreAppButton(w.add_button);
  list->setDelIgnoreAppButton(w.delete_button);
  w.table->setDataSource(list);
  w.table->setDelegate(list);
  // Comes after the data source is set, so that the table asks the list for its rows; the list has
  // already read its file in its constructor.
  w.table->reloadData();

  Menu* menu = ui->newMenu();
  d->statusMenu = menu;
  d->notifyAllowed = menu->addItemWithTitle("Notify Allowed Connections", "allowed",
                                            [d](MenuItem* s) { d->notifyAllowedAction(s); });
  d->notifyBlocked = menu->addItemWithTitle("Notify Blocked Connections", "blocked",
                                            [d](MenuItem* s) { d->notifyBlockedAction(s); });
  d->resolveHostname = menu->addItemWithTitle("Resolve Host Names", "resolve",
                                              [d](MenuItem* s) { d->resolveHostnameAction(s); });
  d->toggleAuthorized = menu->addItemWithTitle("Authorized", "authorized",
                                               [d](MenuItem* s) { d->toggleAuthorizedAction(s); });
  // The application starts unauthorized.
  d->toggleAuthorized->setState(NSOffState);
  // The filter's own switch, as the filter reports it once read; changed
  // under the authorization, as the rules are.
  d->toggleFiltering = menu->addItemWithTitle("Filtering On", "filtering",
                                              [d](MenuItem* s) { d->toggleFilteringAction(s); });
  d->toggleFiltering->setState(NSOffState);
  // The notification center's history of what it delivered.
  menu->addItemWithTitle("Recent Connections\u2026", "recent", [ui](MenuItem*) {
    ui->defaultUserNotificationCenter()->showDeliveredNotifications();
  });
  menu->addItemWithTitle("Ignore List...", "ignore",
                         [list](MenuItem*) { list->showIgnoreListWindow(); });
  // Copied out because services may be the default argument, a temporary gone after this call,
  // while the menu item's lambda lives on.
  ChildProcesses* children = services.children;
  menu->addItemWithTitle("Kestrune Preferences\u2026", "prefs", [children](MenuItem*) {
    OpenPreferencePane(children, PrefsProgramPath());
  });
  menu->addItemWithTitle("Quit KestruneNotify", "quit",
                         [ui](MenuItem*) { ui->application()->terminate(); });
  // Borrowed: the interface declares ignore_list_ before delegate_, so the delegate is destroyed
  // first.
  d->ksNotifyIgnoreList = list;

  // An empty factory must not be called, as std::function would throw; actions_ then stays null
  // and the delegate gets no handler.
  if (services.make_actions) {
    objects->actions_ = services.make_actions(d);
    d->setNotificationActions(objects->actions_.get());
  }
  return objects;
}

}  // namespace kestrune
