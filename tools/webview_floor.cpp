// Helper of the memory benchmark (scripts/bench-idle.mjs --peer build/webview_floor):
// the least a program built on a WebKitGTK webview can be. One hidden window
// with one webview, set up as Lorvi's are (no hardware acceleration, the
// smallest cache model), showing one line of text that it also keeps in local
// storage. What this costs, every program of its kind pays before its own work.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_web_context_set_cache_model(webkit_web_view_get_context(view), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<p>Hello</p><script>localStorage.setItem('a', 'b')</script>", "http://localhost/");
  gtk_widget_realize(window);
  gtk_main();
  return 0;
}
