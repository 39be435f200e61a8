/*
 * Repairs text for GTK, finds the program's icons, queues one-shot idle callbacks and names
 * controls for accessibility tools. Icon lookup reduces an image name to an icon name, tries four
 * files in a folder reached from the running executable, and falls back to the default icon theme.
 * Accessible names pass through the UTF-8 repair first.
 */
#include "platform/ui/gtk/gtk_support.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {
namespace gtk_ui {
namespace {

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An image named as in imageNamed: ("kestrune_tiny.tiff"): the icon name is
// the file name without its extension.
std::string IconNameOf(const std::string& image_name) {
  std::string name = image_name;
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot is no extension: "img/a.b.tiff" gives "a.b", while ".tiff" stays as it is.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

}  // namespace

std::string ValidUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  // The repaired copy is newly allocated, so it is freed once `out` holds its text.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

std::string BesideProgramIconDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL; the string is built from the returned length instead.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string exe(buf, n);
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  return exe.substr(0, slash) + "/../share/icons";
}

IconLookup FindIcon(const std::string& image_name) {
  IconLookup found;
  std::string name = IconNameOf(image_name);
  if (name.empty()) return found;
  std::string dir = BesideProgramIconDir();
  if (!dir.empty()) {
    // The order is a preference: scalable before 48x48, and .svg before .png within each.
    for (const char* sub : {"/hicolor/scalable/apps/", "/hicolor/48x48/apps/"}) {
      for (const char* ext : {".svg", ".png"}) {
        std::string file = dir + sub + name + ext;
        if (IsFile(file)) {
          found.name = name;
          found.theme_dir = dir;
          found.file = file;
          return found;
        }
      }
    }
  }
  // A theme icon sets only the name; theme_dir and file stay empty.
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str())) found.name = name;
  return found;
}

void RunIdle(int priority, std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // The destroy notifier owns the heap copy, so it is freed even if the source is removed before
  // it runs.
  g_idle_add_full(
      priority,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void SetAccessibleName(GtkWidget* widget, const std::string& name, const std::string& description) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  if (accessible == nullptr) return;
  atk_object_set_name(accessible, ValidUtf8(name).c_str());
  if (!description.empty()) atk_object_set_description(accessible, ValidUtf8(description).c_str());
}

}  // namespace gtk_ui
}  // namespace kestrune
