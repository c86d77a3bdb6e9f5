#include "platform/clipboard.h"

#include <gtk/gtk.h>

namespace vt::platform {

Status write_clipboard_text(std::string_view text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("clipboard unavailable: no display is open");
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("clipboard unavailable");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Hands the text to a clipboard manager, if one runs, so that it outlives the program.
  gtk_clipboard_store(clipboard);
  return {};
}

}  // namespace vt::platform
