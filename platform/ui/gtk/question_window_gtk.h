// Ask's question window on the desktop: a window of its own titled
// "Kestrune: a connection waits", one question at a time. It shows the
// application's icon (its name in the icon theme, else the generic
// executable's) and name, its executable, pid, user and parent, the
// destination, the direction, how many others wait, and a countdown to the
// verdict it gets unanswered; the answer's duration is chosen with radio
// buttons (this connection, until it quits, until the filter restarts, for
// good; this connection preselected), then Deny (the default button, Return)
// or Allow (Alt+A). It is shown without taking the keyboard focus
// (focus-on-map off, kept above), so typing elsewhere goes on; a click gives
// it the focus. Closing it leaves the question to its time-out. The
// destination's host name, when it comes after the question was shown,
// joins its line in place (Update).
//
// Threading: GTK's main thread.
#ifndef KESTRUNE_PLATFORM_UI_GTK_QUESTION_WINDOW_GTK_H_
#define KESTRUNE_PLATFORM_UI_GTK_QUESTION_WINDOW_GTK_H_

#include <gtk/gtk.h>

#include <memory>

#include "platform/ui/ui.h"

namespace kestrune {

inline constexpr char kQuestionWindowTitle[] = "Kestrune: a connection waits";

// The window's parts, for tests.
struct GtkQuestionWidgets {
  GtkWidget* window = nullptr;
  GtkWidget* app = nullptr;          // the application's name
  GtkWidget* details = nullptr;      // executable, pid, user, parent
  GtkWidget* destination = nullptr;  // direction and destination
  GtkWidget* waiting = nullptr;      // "N more waiting"
  GtkWidget* countdown = nullptr;    // "Denied in N s"
  GtkWidget* durations[4] = {};      // once, quit, restart, always
  GtkWidget* deny = nullptr;
  GtkWidget* allow = nullptr;
};

class GtkQuestionWindow : public QuestionWindow {
 public:
  GtkQuestionWindow();
  ~GtkQuestionWindow() override;
  void Ask(const ConnectionQuestion& q, size_t waiting, Answer answer) override;
  void Withdraw(uint32_t id) override;
  void Update(const ConnectionQuestion& q) override;

  const GtkQuestionWidgets& widgets() const { return w_; }

 private:
  void Build();
  void Answered(bool deny);
  void Tick();
  void Hide();
  void ShowDestination(const ConnectionQuestion& q);

  GtkQuestionWidgets w_;
  uint32_t shown_ = 0;
  Answer answer_;
  int seconds_left_ = 0;
  bool default_blocked_ = true;
  guint timer_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_GTK_QUESTION_WINDOW_GTK_H_
