// The tray: a GtkStatusIcon where an XEmbed tray host is present, else an
// AppIndicator; its GTK menu and the menu items handed to the program
// (LinuxTrayItem).
#include "platform/linux/x11.h"  // first: it undoes Xlib's Status macro

#include "platform/linux/shell_impl.h"

namespace lorvi {

namespace {

class LinuxTrayItem : public TrayItem {
 public:
  // activated: the id of the item's "activate" handler, blocked while the
  // program sets the mark.
  LinuxTrayItem(Shell* shell, GtkWidget* widget, std::string id, gulong activated)
      : shell_(shell), widget_(widget), id_(std::move(id)), activated_(activated) {}
  Status set_text(const std::string& text) override {
    shell_->run_on_main_sync([&] { gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), text.c_str()); });
    return {};
  }
  Status set_checked(bool checked) override {
    shell_->run_on_main_sync([&] {
      if (!GTK_IS_CHECK_MENU_ITEM(widget_)) return;
      // Setting the mark must not look like the user's choice: GTK activates
      // a check item whose mark changes. (Blocking by signal id alone matches
      // no handler in GLib, so the handler is blocked by its own id.)
      if (activated_) g_signal_handler_block(widget_, activated_);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
      if (activated_) g_signal_handler_unblock(widget_, activated_);
    });
    return {};
  }
  std::string id() const override { return id_; }

 private:
  Shell* shell_;
  GtkWidget* widget_;
  std::string id_;
  gulong activated_;
};

void on_menu_activate(GtkMenuItem* item, gpointer self) {
  auto* impl = static_cast<LinuxShell*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "lorvi-id"));
  if (id && impl->tray.on_menu) impl->tray.on_menu(id);
}
gboolean on_status_release(GtkStatusIcon*, GdkEventButton* ev, gpointer self) {
  auto* impl = static_cast<LinuxShell*>(self);
  TrayClickEvent e;
  e.kind = TrayClickEvent::Kind::Click;
  e.state = TrayClickEvent::State::Up;
  e.button = ev->button == 1 ? TrayClickEvent::Button::Left
                             : ev->button == 3 ? TrayClickEvent::Button::Right : TrayClickEvent::Button::Middle;
  if (impl->tray.on_click) impl->tray.on_click(e);
  return FALSE;
}
void on_status_popup(GtkStatusIcon*, guint, guint, gpointer self) {
  auto* impl = static_cast<LinuxShell*>(self);
  gtk_menu_popup_at_pointer(GTK_MENU(impl->menu), nullptr);
}

bool tray_host_present() {
  // An XEmbed tray (the system tray selection is owned): icon clicks can be told apart.
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen || !GDK_IS_X11_SCREEN(screen)) return false;
  Display* dpy = GDK_SCREEN_XDISPLAY(screen);
  std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Atom a = XInternAtom(dpy, sel.c_str(), False);
  return XGetSelectionOwner(dpy, a) != None;
}

std::string icon_file(const LinuxShell& shell) {
  // The indicator service takes the icon by file; write the built-in icon as PNG once.
  const TraySpec& tray = shell.tray;
  std::string dir = xdg_dir("XDG_CACHE_HOME", ".cache") + "/" + shell.config->identifier;
  g_mkdir_with_parents(dir.c_str(), 0700);
  std::string path = dir + "/tray-icon.png";
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(tray.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, tray.icon_width,
                                           tray.icon_height, tray.icon_width * 4, nullptr, nullptr);
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return path;
}

}  // namespace

Result<std::vector<TrayItemHandle>> LinuxShell::create_tray(const TraySpec& desc,
                                                             const std::vector<TrayItemSpec>& items) {
  tray = desc;
  if (desc.icon_rgba.size() != size_t(desc.icon_width * desc.icon_height * 4)) return Error{"app icon"};
  menu = gtk_menu_new();
  std::vector<TrayItemHandle> handles;
  for (auto& s : items) {
    GtkWidget* w = nullptr;
    switch (s.kind) {
      case TrayItemSpec::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case TrayItemSpec::Kind::Check:
        w = gtk_check_menu_item_new_with_label(s.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), s.checked);
        break;
      case TrayItemSpec::Kind::Item:
        w = gtk_menu_item_new_with_label(s.text.c_str());
        break;
    }
    if (!w) return Error{"cannot create the menu item " + s.id};
    if (s.kind != TrayItemSpec::Kind::Separator) {
      g_object_set_data_full(G_OBJECT(w), "lorvi-id", g_strdup(s.id.c_str()), g_free);
      gulong activated = g_signal_connect(w, "activate", G_CALLBACK(on_menu_activate), this);
      handles.push_back(std::make_shared<LinuxTrayItem>(this, w, s.id, activated));
    } else {
      handles.push_back(nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);

  std::string icon = icon_file(*this);
  if (tray_host_present()) {
    status_icon = gtk_status_icon_new_from_file(icon.c_str());
    gtk_status_icon_set_tooltip_text(status_icon, desc.tooltip.c_str());
    gtk_status_icon_set_title(status_icon, desc.tooltip.c_str());
    gtk_status_icon_set_name(status_icon, desc.id.c_str());
    g_signal_connect(status_icon, "button-release-event", G_CALLBACK(on_status_release), this);
    g_signal_connect(status_icon, "popup-menu", G_CALLBACK(on_status_popup), this);
  } else {
    indicator = app_indicator_new(desc.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, desc.tooltip.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
  }
  // Drop the null handles of separators: callers look items up by id.
  std::vector<TrayItemHandle> out;
  for (auto& h : handles)
    if (h) out.push_back(h);
  return out;
}

}  // namespace lorvi
