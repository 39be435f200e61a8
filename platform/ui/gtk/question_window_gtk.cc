/*
 * Shows one connection question at a time and hands the user's verdict to the callback given with
 * it. The first Ask builds the window; later questions reuse it, hidden in between. A button click
 * goes to Answered, which reads the duration, hides the window and then runs the callback, while
 * Withdraw hides it without running anything. shown_ holds the current question's id and 0 means
 * none, so a question needs a nonzero id to be answerable. The countdown is display only: at 0 it
 * neither answers nor hides.
 */
#include "platform/ui/gtk/question_window_gtk.h"

#include <string>

namespace kestrune {
namespace {

// The durations in the radio buttons' order, in the filter's words.
constexpr const char* kDurationWords[4] = {"once", "quit", "restart", "always"};
// Index i here, in kDurationWords and in w_.durations must mean the same choice. The underscores
// mark the Alt keys, which have to differ from each other and from those of _Allow and _Deny, or a
// key would no longer pick one control.
constexpr const char* kDurationLabels[4] = {"_This connection only", "Until the application _quits",
                                            "Until the filter _restarts", "For _good"};

GtkWidget* LeftLabel() {
  GtkWidget* l = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_selectable(GTK_LABEL(l), FALSE);
  return l;
}

}  // namespace

GtkQuestionWindow::GtkQuestionWindow() = default;

// The timer goes first because its callback holds a raw pointer to this object. A question still
// open is dropped without its callback being run.
GtkQuestionWindow::~GtkQuestionWindow() {
  if (timer_ != 0) g_source_remove(timer_);
  if (w_.window != nullptr) gtk_widget_destroy(w_.window);
}

void GtkQuestionWindow::Build() {
  w_.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w_.window);
  gtk_window_set_title(win, kQuestionWindowTitle);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_resizable(win, FALSE);
  // Shown without the keyboard focus: what the user types goes on going
  // where it went. A click on the window gives it the focus.
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(win), 12);
  // Closed: the question waits for its time-out (or another answer).
  g_signal_connect(w_.window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                     // TRUE stops GTK from destroying the window, so the pointers in w_ stay
                     // valid. shown_, answer_ and the timer are untouched, and the next Ask brings
                     // the window back.
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_add(GTK_CONTAINER(win), box);

  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name("application-x-executable", GTK_ICON_SIZE_DIALOG);
  // Kept under a key because w_ has no field for it; Ask looks it up by the same name. No
  // reference is taken: the image lives as long as the window that contains it.
  g_object_set_data(G_OBJECT(w_.window), "icon", icon);
  gtk_box_pack_start(GTK_BOX(head), icon, FALSE, FALSE, 0);
  GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  w_.app = LeftLabel();
  w_.details = LeftLabel();
  w_.destination = LeftLabel();
  gtk_box_pack_start(GTK_BOX(text), w_.app, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(text), w_.details, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(text), w_.destination, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(head), text, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), head, FALSE, FALSE, 0);

  GtkWidget* frame = gtk_frame_new("Remember the answer");
  GtkWidget* radios = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_container_set_border_width(GTK_CONTAINER(radios), 6);
  GSList* group = nullptr;
  for (int i = 0; i < 4; ++i) {
    w_.durations[i] = gtk_radio_button_new_with_mnemonic(group, kDurationLabels[i]);
    // Fetched anew after each button, since joining a group changes the head of its list. The null
    // group of the first round starts a new one.
    group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(w_.durations[i]));
    gtk_box_pack_start(GTK_BOX(radios), w_.durations[i], FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(frame), radios);
  gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);

  w_.countdown = LeftLabel();
  w_.waiting = LeftLabel();
  gtk_box_pack_start(GTK_BOX(box), w_.countdown, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), w_.waiting, FALSE, FALSE, 0);

  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 6);
  w_.allow = gtk_button_new_with_mnemonic("_Allow");
  w_.deny = gtk_button_new_with_mnemonic("_Deny");
  gtk_container_add(GTK_CONTAINER(buttons), w_.allow);
  gtk_container_add(GTK_CONTAINER(buttons), w_.deny);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  // Deny is the default: Return refuses, the safe answer.
  gtk_widget_set_can_default(w_.deny, TRUE);
  // GTK accepts only a widget already marked as able to be the default, hence the call before this
  // one.
  gtk_window_set_default(win, w_.deny);
  // The argument is `deny`, so Allow passes false.
  g_signal_connect(w_.allow, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<GtkQuestionWindow*>(self)->Answered(false);
                   }),
                   this);
  g_signal_connect(w_.deny, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<GtkQuestionWindow*>(self)->Answered(true);
                   }),
                   this);
  // Shows the contents but not the window itself, which stays hidden until Ask has filled in the
  // texts.
  gtk_widget_show_all(box);
}

// Replaces whatever question is on screen; the callback of the replaced one is dropped uncalled.
// `waiting` counts the others, so 2 gives "2 more waiting" and 0 hides that line.
void GtkQuestionWindow::Ask(const ConnectionQuestion& q, size_t waiting, Answer answer) {
  if (w_.window == nullptr) Build();
  shown_ = q.id;
  answer_ = std::move(answer);
  default_blocked_ = q.default_blocked;
  seconds_left_ = q.seconds;

  GtkWidget* icon = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w_.window), "icon"));
  // The application's own icon when the theme has one by its name.
  const char* icon_name = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), q.app.c_str())
                              ? q.app.c_str()
                              : "application-x-executable";
  gtk_image_set_from_icon_name(GTK_IMAGE(icon), icon_name, GTK_ICON_SIZE_DIALOG);

  // Escaped because this label takes markup: an application named "a&b" would otherwise make the
  // text fail to parse.
  char* app = g_markup_printf_escaped("<big><b>%s</b></big>", q.app.c_str());
  gtk_label_set_markup(GTK_LABEL(w_.app), app);
  g_free(app);
  // Without a path the details start on the first line instead of after a blank one.
  std::string details = (q.path.empty() ? std::string() : q.path + "\n") + q.details;
  gtk_label_set_text(GTK_LABEL(w_.details), details.c_str());
  ShowDestination(q);
  std::string more = waiting == 0 ? "" : std::to_string(waiting) + " more waiting";
  gtk_label_set_text(GTK_LABEL(w_.waiting), more.c_str());
  gtk_widget_set_visible(w_.waiting, waiting > 0);
  // Each question starts from the safe choice: this connection only.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w_.durations[0]), TRUE);
  gtk_widget_grab_default(w_.deny);
  // Draws the full time at once; otherwise the previous question's text would stand until the
  // timer first fires.
  Tick();
  // A timer still running from a replaced question is reused: a second one would count down two
  // seconds at a time.
  if (timer_ == 0) {
    timer_ = g_timeout_add_seconds(1, +[](gpointer self) -> gboolean {
      auto* w = static_cast<GtkQuestionWindow*>(self);
      if (w->seconds_left_ > 0) --w->seconds_left_;
      w->Tick();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  gtk_widget_show(w_.window);
}

// Continues the sentence begun by the application's name above it, as in "wants to connect to
// example.org port 443".
void GtkQuestionWindow::ShowDestination(const ConnectionQuestion& q) {
  // Plain text: a host name is what the resolver said, never markup.
  std::string dest =
      (q.outgoing ? "wants to connect to " : "is being connected to from ") + q.destination;
  gtk_label_set_text(GTK_LABEL(w_.destination), dest.c_str());
}

void GtkQuestionWindow::Update(const ConnectionQuestion& q) {
  // The test for 0 is not covered by the id comparison: with nothing shown, a question with id 0
  // would match.
  if (shown_ == 0 || q.id != shown_ || w_.window == nullptr) return;
  ShowDestination(q);
}

// Only draws. The timer does the counting, so Ask can call this without losing a second.
void GtkQuestionWindow::Tick() {
  std::string text = std::string(default_blocked_ ? "Denied" : "Allowed") + " in " +
                     std::to_string(seconds_left_) + " s unless you answer";
  gtk_label_set_text(GTK_LABEL(w_.countdown), text.c_str());
}

// Can be called repeatedly. Clearing timer_ lets the next Ask start a fresh one, and clearing
// shown_ makes late clicks and updates do nothing.
void GtkQuestionWindow::Hide() {
  shown_ = 0;
  answer_ = nullptr;
  if (timer_ != 0) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  if (w_.window != nullptr) gtk_widget_hide(w_.window);
}

void GtkQuestionWindow::Answered(bool deny) {
  if (shown_ == 0 || !answer_) return;
  std::string duration = "once";
  for (int i = 0; i < 4; ++i) {
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w_.durations[i]))) {
      duration = kDurationWords[i];
    }
  }
  // Taken out before Hide clears it. The local copy also survives a callback that calls Ask and so
  // assigns answer_, and the duration was read earlier because Ask resets the radio buttons.
  Answer answer = std::move(answer_);
  // Hidden first: the answer may show the next question at once.
  Hide();
  answer(deny ? "deny" : "allow", duration);
}

void GtkQuestionWindow::Withdraw(uint32_t id) {
  // An id that was already answered or replaced no longer matches, so the question now on screen
  // stays.
  if (id == shown_) Hide();
}

}  // namespace kestrune
