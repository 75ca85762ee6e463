// The GTK 3 + WebKitGTK 4.1 shell. GTK is touched only on the main thread;
// other threads reach it through runOnUiThread.

#include <cstdlib>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <string>
#include <string_view>
#include <mutex>

#include "core/json.h"
#include "core/log.h"
#include "core/version.h"
#include "shell/navigation.h"
#include "shell/file_manager.h"
#include "shell/shell.h"

namespace rv::shell {

namespace {

// Asks the page which element lies under the drop point, walking up to the
// nearest element that names a drop zone; answers a JSON text.
constexpr const char* kDropTargetScript = R"JS(
(function (x, y) {
  let el = document.elementFromPoint(x, y);
  let hit = el;
  while (hit && !(hit.hasAttribute && hit.hasAttribute('data-native-drop-id'))) hit = hit.parentElement;
  if (hit) el = hit;
  if (!el) return JSON.stringify(null);
  const attributes = {};
  for (const a of el.attributes) attributes[a.name] = a.value;
  return JSON.stringify({ x: x, y: y, id: el.id || '', classList: Array.from(el.classList), attributes: attributes });
})(%d, %d)
)JS";

// Whether a GTK theme name is a dark one ("Adwaita-dark", "Adwaita:dark").
bool darkThemeName(std::string name) {
  // The folding is ASCII only, so the locale has no say in it: "Adwaita-Dark" becomes
  // "adwaita-dark" and then matches "dark".
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name.find("dark") != std::string::npos;
}

// The desktop's colour scheme: GTK_THEME when it is set (GTK's own
// override), else GNOME's (and the settings portal's) color-scheme key when
// it prefers one, else whether the GTK theme's name says dark. No theme name
// at all keeps the program's own dark look.
bool systemPrefersDark() {
  // An empty GTK_THEME counts as unset. A non-empty one settles the matter alone: with "Adwaita"
  // the answer is light, even on a desktop that prefers dark.
  if (const char* forced = std::getenv("GTK_THEME"); forced && *forced) return darkThemeName(forced);
  if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
    // The schema and then the key are looked up before any GSettings is made, because GLib aborts
    // the process when g_settings_new names a schema that is not installed or a read names a key
    // the schema lacks.
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
      const bool hasKey = g_settings_schema_has_key(schema, "color-scheme");
      g_settings_schema_unref(schema);
      if (hasKey) {
        GSettings* gs = g_settings_new("org.gnome.desktop.interface");
        gchar* scheme = g_settings_get_string(gs, "color-scheme");
        // The value is copied so that the GLib string can be freed at once. A value other than the
        // two below, such as "default", falls through to the theme name.
        const std::string value = scheme ? scheme : "";
        g_free(scheme);
        g_object_unref(gs);
        if (value == "prefer-dark") return true;
        if (value == "prefer-light") return false;
      }
    }
  }
  // Stays null when there are no GtkSettings, which then reads as an empty name and so as dark.
  gchar* theme = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  const std::string name = theme ? theme : "";
  g_free(theme);
  return name.empty() || darkThemeName(name);
}

// Owns the main window with its web view, and at most one page window that borrows the main view's
// web context. The signal handlers hold a bare pointer to this object, so it has to outlive the
// windows and the main loop. Public methods that may be called from other threads hop through
// runOnUiThread; openWindow and run do not, and belong on the thread that built the shell.
class GtkShell final : public Shell {
public:
  // The constructing thread is recorded as the GTK thread, so the shell has to be built on the
  // thread that later calls run.
  GtkShell(int* argc, char*** argv) : m_mainThread(g_thread_self()), m_hasDisplay(initToolkit(argc, argv)) {}

  // Builds the window from the outside in, and starts the page load last, from the cookie
  // callback. The drop and navigation handlers are connected before that, so they are in place for
  // the first navigation.
  Result<void> openWindow(const WindowOptions& o) override {
    if (!m_hasDisplay) return fail("cannot open a display — set DISPLAY, or start Reelvane with --headless", ErrorCode::Unavailable);
    // Dark unless the desktop asks for light; the page's prefers-color-scheme follows.
    const bool dark = systemPrefersDark();
    GtkSettings* settings = gtk_settings_get_default();
    if (settings) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), o.title.c_str());
    setWindowIcon(o.iconPng);
    gtk_window_set_default_size(GTK_WINDOW(m_window), o.width, o.height);
    // A negative x or y leaves the placement to the window manager.
    if (o.x >= 0 && o.y >= 0) gtk_window_move(GTK_WINDOW(m_window), o.x, o.y);
    // The size and place are read on every change, while the window is still
    // there; at the end they are what the next start opens with.
    g_signal_connect(m_window, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       auto* shell = static_cast<GtkShell*>(self);
                       GdkWindow* gdk = gtk_widget_get_window(w);
                       // A maximized, full-screen or tiled size is not recorded, so the last
                       // free-standing one survives: a window of 1280x800 that is maximized and
                       // then closed still reports 1280x800. FALSE lets GTK go on handling the
                       // event.
                       if (gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                                                GDK_WINDOW_STATE_TILED)))
                         return FALSE;
                       WindowGeometry g;
                       gtk_window_get_size(GTK_WINDOW(w), &g.width, &g.height);
                       gtk_window_get_position(GTK_WINDOW(w), &g.x, &g.y);
                       shell->m_geometry = g;
                       return FALSE;
                     }),
                     this);
    GdkGeometry geometry{};
    geometry.min_width = o.minWidth;
    geometry.min_height = o.minHeight;
    // Only the fields named by the flag are read, so the zeros in the rest of the geometry set no
    // limit.
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // Closing the window ends gtk_main, and with it run.
    g_signal_connect(m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The bar is built even when no menu exists yet, since appendMenu adds to it. That makes
    // openWindow a precondition of appendMenu.
    m_menuBar = gtk_menu_bar_new();
    gtk_box_pack_start(GTK_BOX(box), m_menuBar, FALSE, FALSE, 0);

    // An ephemeral context: no cookies, cache or storage outlive the process.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager, and the view below holds one to the
    // context, so the local references are dropped as soon as they are handed on.
    g_object_unref(data);
    m_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    // GDK wants channels from 0 to 1, so the bytes are divided by 255: 51 becomes 0.2. The colour
    // is what shows until the page paints its own.
    GdkRGBA bg{o.background[0] / 255.0, o.background[1] / 255.0, o.background[2] / 255.0, o.background[3] / 255.0};
    if (!dark) bg = GdkRGBA{243 / 255.0, 245 / 255.0, 250 / 255.0, 1.0};  // the light page colour
    webkit_web_view_set_background_color(m_view, &bg);
    WebKitSettings* ws = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_developer_extras(ws, FALSE);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), box);

    if (o.enableFileDrop) installDropHandlers();
    installNavigationPolicy();

    // The session cookie goes in through the cookie manager so the token never
    // appears in a URL, argv, the environment or a file.
    m_url = o.url;
    // The search for the path's slash starts two characters after the "//", so the scheme's own
    // slashes are not taken for it: with "http" the "//" is at 5 and the search starts at 7.
    // Without a path, find gives npos and the whole URL is the origin.
    m_origin = o.url.substr(0, o.url.find('/', o.url.find("//") + 2));
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(m_view)));
    // The cookie arrives as "name=value" and is split at the first '=', so a value may hold more
    // of them: "a=b=c" gives the name "a" and the value "b=c".
    auto eq = o.sessionCookie.find('=');
    // A maximum age of -1 makes it a session cookie, with no expiry time.
    SoupCookie* cookie = soup_cookie_new(o.sessionCookie.substr(0, eq).c_str(), o.sessionCookie.substr(eq + 1).c_str(),
                                         o.cookieDomain.c_str(), "/", -1);
    // HttpOnly hides the token from the page's scripts; SameSite=Strict keeps it off requests that
    // other sites start.
    soup_cookie_set_http_only(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
    // Storing the cookie is asynchronous, so the page is loaded from the callback: a load started
    // right here could send its first request without the cookie. If storing fails, the error is
    // logged and the load still goes ahead.
    webkit_cookie_manager_add_cookie(
        cookies, cookie, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          if (error) {
            logf("[App] Could not set the session cookie: {}", error->message);
            g_error_free(error);
          }
          auto* shell = static_cast<GtkShell*>(self);
          webkit_web_view_load_uri(shell->m_view, shell->m_url.c_str());
        },
        this);
    soup_cookie_free(cookie);

    // Showing everything also shows the menu bar, so an empty one has to be hidden after this
    // call, not before. A later appendMenu shows it again.
    gtk_widget_show_all(m_window);
    if (m_menuItems == 0) gtk_widget_hide(m_menuBar);
    return {};
  }

  // There is one handler, and a later call replaces it. It runs on the GTK thread, after the page
  // has answered for the drop point.
  void onFilesDropped(std::function<void(const DropEvent&)> handler) override { m_onDrop = std::move(handler); }

  // The lambda may capture the arguments by reference because runOnUiThread returns only once it
  // has run. Each call adds a new top-level menu with one item, even when the label is already
  // there.
  void appendMenu(const std::string& menuLabel, const std::string& itemLabel, std::function<void()> onActivate) override {
    runOnUiThread([&] {
      GtkWidget* top = gtk_menu_item_new_with_label(menuLabel.c_str());
      GtkWidget* menu = gtk_menu_new();
      GtkWidget* item = gtk_menu_item_new_with_label(itemLabel.c_str());
      // The callback has to outlive this call, so it goes on the heap and belongs to the signal
      // connection: the destroy notifier passed below deletes it when the item goes away.
      auto* fn = new std::function<void()>(std::move(onActivate));
      g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer f) {
                              (*static_cast<std::function<void()>*>(f))();
                            }),
                            fn, +[](gpointer f, GClosure*) { delete static_cast<std::function<void()>*>(f); },
                            GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
      gtk_menu_shell_append(GTK_MENU_SHELL(m_menuBar), top);
      ++m_menuItems;
      gtk_widget_show_all(m_menuBar);
    });
  }

  // The program name and class must be set before GTK opens the display: they
  // become the window's WM_CLASS ("reelvane", "Reelvane"), which the desktop
  // entry's StartupWMClass names, and the Wayland application id.
  static bool initToolkit(int* argc, char*** argv) {
    // The temporary strings may die at the end of each statement, as GLib and GDK keep copies of
    // their own.
    g_set_prgname(std::string(kProgramName).c_str());
    g_set_application_name(std::string(kAppName).c_str());
    gdk_set_program_class(std::string(kAppName).c_str());
    // Unlike gtk_init, this returns false instead of ending the process when no display opens.
    // openWindow turns that into an Unavailable error.
    return gtk_init_check(argc, argv);
  }

  // An empty icon is skipped and a broken one is only logged; in both cases the window opens
  // without it.
  void setWindowIcon(std::string_view png) {
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // GLib does not allow a set GError to be passed in again, so the close below gets this pointer
    // only when the write left it null. The first failure is the one that is logged.
    GError* error = nullptr;
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
    // A loader must be closed before it is released, even after a failed write.
    bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    if (written && closed) {
      // The pixbuf is borrowed from the loader, so the loader is released only after the window
      // and the default have taken their references.
      GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
      gtk_window_set_icon(GTK_WINDOW(m_window), icon);
      // Windows made later without an icon of their own, such as the page window, get this one.
      gtk_window_set_default_icon(icon);
    } else {
      logf("[App] Could not load the window icon: {}", error ? error->message : "not a PNG image");
    }
    if (error) g_error_free(error);
    g_object_unref(loader);
  }

  // Blocks until gtk_main_quit is called by a signal, by quit or by the destruction of the main
  // window. GLib delivers the two signals from the main loop, not from the signal handler itself,
  // so calling GTK there is allowed.
  Result<void> run() override {
    g_unix_signal_add(SIGINT, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    gtk_main();
    return {};
  }

  // Queues the quit and returns without waiting. g_idle_add may be called from any thread, and a
  // request made before the loop runs is picked up once it does.
  void quit() override {
    g_idle_add(+[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  }

  // An open dialog has no suggested name or folder; chooseFile reads those two only when saving.
  Result<std::string> openFileDialog(const OpenDialogOptions& o) override {
    return chooseFile(GTK_FILE_CHOOSER_ACTION_OPEN, o.title, "", "", o.filters, o.canCreateDirectories);
  }

  Result<std::string> saveFileDialog(const SaveDialogOptions& o) override {
    return chooseFile(GTK_FILE_CHOOSER_ACTION_SAVE, o.title, o.defaultFilename, o.defaultDirectory, o.filters, true);
  }

  // Blocks the caller until the dialog is answered. The chosen button's callback then runs on the
  // calling thread, with the dialog already gone, so it may open another one.
  void messageDialog(const std::string& title, const std::string& message, std::vector<MessageButton> buttons,
                     DialogKind kind) override {
    // Button indexes serve as response ids, so an answer of 0 or more is a button. GTK's own
    // responses are negative (closing the dialog gives -4) and select nothing.
    int chosen = -1;
    const GtkMessageType type = kind == DialogKind::Error      ? GTK_MESSAGE_ERROR
                                : kind == DialogKind::Warning  ? GTK_MESSAGE_WARNING
                                : kind == DialogKind::Question ? GTK_MESSAGE_QUESTION
                                                               : GTK_MESSAGE_INFO;
    runOnUiThread([&] {
      // The message goes through "%s", so a percent sign in it is shown as text and not read as a
      // format.
      GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(m_window), GTK_DIALOG_MODAL, type,
                                                 GTK_BUTTONS_NONE, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      if (buttons.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", 0);
      for (size_t i = 0; i < buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].label.c_str(), static_cast<int>(i));
      // The last button is the default one; closing the dialog chooses none.
      if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(buttons.size() - 1));
      chosen = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
    });
    // The bound check also covers the stand-alone "OK" button: it answers 0, but with an empty
    // list 0 < 0 is false and nothing is called.
    if (chosen >= 0 && static_cast<size_t>(chosen) < buttons.size() && buttons[chosen].onClick) buttons[chosen].onClick();
  }

  // Answers from the last recorded configure-event, not from the window, so it still works after
  // the window is closed. Empty when no free-standing size was ever seen.
  std::optional<WindowGeometry> lastWindowGeometry() override { return m_geometry; }

  // No value means that no window was opened, which differs from false, a window that is hidden.
  std::optional<bool> windowVisible() override {
    std::optional<bool> visible;
    runOnUiThread([&] {
      if (m_window) visible = gtk_widget_get_visible(m_window) != FALSE;
    });
    return visible;
  }

  void presentWindow() override {
    runOnUiThread([&] {
      if (!m_window) return;
      gtk_widget_show(m_window);
      gtk_window_present(GTK_WINDOW(m_window));
    });
  }

  // A page window that is already open is replaced, along with the events queued for it. The
  // handlers are connected before the load, so neither the page's first navigation nor its ready
  // message is missed.
  void openPageWindow(const std::string& title, int width, int height, const std::string& page) override {
    if (!m_hasDisplay) return;
    runOnUiThread([&] {
      destroyPageWindow();
      // The page view takes its web context from the main view, so it cannot be made without one.
      if (!m_view) return;
      m_page = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(m_page), title.c_str());
      gtk_window_set_default_size(GTK_WINDOW(m_page), width, height);
      gtk_window_set_resizable(GTK_WINDOW(m_page), FALSE);
      if (m_window) gtk_window_set_transient_for(GTK_WINDOW(m_page), GTK_WINDOW(m_window));
      gtk_window_set_position(GTK_WINDOW(m_page), GTK_WIN_POS_CENTER_ON_PARENT);
      // The view gets a content manager of its own, so the rvReady message handler exists in the
      // page window and not in the main view.
      WebKitUserContentManager* content = webkit_user_content_manager_new();
      webkit_user_content_manager_register_script_message_handler(content, "rvReady");
      g_signal_connect(content, "script-message-received::rvReady",
                       G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
                         static_cast<GtkShell*>(self)->pageReady();
                       }),
                       this);
      // The main window's context: its session cookie lets the page load from the server.
      m_pageView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(m_view),
                                                "user-content-manager", content, nullptr));
      // The view keeps its own reference to the content manager.
      g_object_unref(content);
      // The origin ends before the slash, so the page name is given without a leading one.
      m_pageURL = m_origin + "/" + page;
      // The page is ours: the view loads it and goes nowhere else, nothing opens from it.
      g_signal_connect(m_pageView, "decide-policy",
                       G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) -> gboolean {
                         // Has to come first: a response decision is of another class than the
                         // navigation decision the next line casts to. FALSE leaves it to WebKit.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                         WebKitURIRequest* request = webkit_navigation_action_get_request(
                             webkit_navigation_policy_decision_get_navigation_action(nav));
                         const char* uri = webkit_uri_request_get_uri(request);
                         // The address is compared as a whole, so the first load and a reload
                         // pass, while a different query or path on the same server is ignored
                         // like any other address.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
                             uri == static_cast<GtkShell*>(self)->m_pageURL)
                           return FALSE;
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                       }),
                       this);
      g_signal_connect(m_pageView, "create",
                       G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                       nullptr);
      gtk_container_add(GTK_CONTAINER(m_page), GTK_WIDGET(m_pageView));
      g_signal_connect(m_page, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         // Clears the state when the user closes the window. When
                         // destroyPageWindow does it, m_page is already null here and the handler
                         // does nothing.
                         if (shell->m_page == w) shell->forgetPageWindow();
                       }),
                       this);
      webkit_web_view_load_uri(m_pageView, m_pageURL.c_str());
      gtk_widget_show_all(m_page);
    });
  }

  // With no page window open the event is dropped. payloadJson goes into the script as it is, so
  // it has to be valid JSON: name "tick" and payload {"n":1} end in rvWindowEvent("tick",
  // {"n":1}). The && makes the call a no-op on a page that defines no such function.
  void pageWindowEvent(const std::string& name, const std::string& payloadJson) override {
    runOnUiThread([&] {
      if (!m_page) return;
      // Both parts are JSON texts, so the call is a plain expression.
      std::string script = "window.rvWindowEvent && window.rvWindowEvent(" + dumpJson(Json(name)) + ", " + payloadJson + ")";
      // Until the page has reported ready its function may not exist yet, so scripts wait in the
      // queue and pageReady runs them in order.
      if (m_pageReady) runInPage(script);
      else m_pageQueue.push_back(std::move(script));
    });
  }

  void closePageWindow() override {
    runOnUiThread([&] { destroyPageWindow(); });
  }

  // Returns without waiting for the file manager, so an error here means that nothing could be
  // started. No GTK is involved, hence no hop to the main thread.
  Result<void> showInFileManager(const std::string& path) override { return m_fileManager.show(path); }

  // Runs fn on the GTK thread and returns when it is done; callers rely on that to capture locals
  // by reference. From another thread it waits for the main loop, so the main thread must never
  // wait for a thread that is in here. fn must not throw: the exception would pass through GLib's
  // C code and the promise would stay unset.
  void runOnUiThread(std::function<void()> fn) override {
    // On the GTK thread fn runs directly; queueing it and waiting would block the very loop that
    // has to run it.
    if (m_mainThread == nullptr || g_thread_self() == m_mainThread) {
      fn();
      return;
    }
    // Lives on the caller's stack and is passed by address, which works because the caller stays
    // in the wait below until the promise is set.
    struct Call {
      std::function<void()> fn;
      std::promise<void> done;
    } call{std::move(fn), {}};
    auto finished = call.done.get_future();
    g_main_context_invoke(
        nullptr,
        +[](gpointer p) -> gboolean {
          auto* c = static_cast<Call*>(p);
          c->fn();
          c->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &call);
    finished.wait();
  }

private:
  // Its destructor stops and joins running launches, so destroying the shell may wait for one to
  // wind down.
  FileManagerLauncher m_fileManager;
  // The first ready message empties the queue; repeated ones, as after a reload, change nothing.
  // Events and this method both run on the GTK thread, so no new event can slip in ahead of the
  // queued ones.
  void pageReady() {
    if (m_pageReady) return;
    m_pageReady = true;
    for (const std::string& script : m_pageQueue) runInPage(script);
    m_pageQueue.clear();
  }

  // Fire and forget: there is no callback, so the script's result and any error in it go
  // unreported. The -1 tells WebKit that the text is null-terminated.
  void runInPage(const std::string& script) {
    if (m_pageView)
      webkit_web_view_evaluate_javascript(m_pageView, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Resets the state without touching the widgets. Clearing the queue keeps events meant for one
  // page window from reaching the next.
  void forgetPageWindow() {
    m_page = nullptr;
    m_pageView = nullptr;
    m_pageReady = false;
    m_pageQueue.clear();
  }

  void destroyPageWindow() {
    if (!m_page) return;
    GtkWidget* page = m_page;
    // The state is cleared before the widget is destroyed, because the destroy handler runs inside
    // gtk_widget_destroy and recognises a window that is still current by m_page. The local
    // pointer keeps the widget reachable.
    forgetPageWindow();
    gtk_widget_destroy(page);
  }

  // Shared by both file dialogs; blocks until one is answered. Cancelling is no error: it gives a
  // successful result with an empty path.
  Result<std::string> chooseFile(GtkFileChooserAction action, const std::string& title, const std::string& name,
                                 const std::string& folder, const std::vector<FileFilter>& filters, bool createDirs) {
    std::string chosen;
    runOnUiThread([&] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          title.c_str(), GTK_WINDOW(m_window), action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open",
          "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_create_folders(chooser, createDirs);
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
      }
      for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.displayName.c_str());
        size_t pos = 0;
        // Splits the pattern at semicolons. For "*.mp4;*.mkv" (11 characters) the first piece ends
        // at 5 and the next starts at 6; no further semicolon is found, so it ends at 11, pos
        // becomes 12 and the loop stops. Empty pieces, as from a trailing semicolon, are skipped.
        while (pos <= f.pattern.size()) {
          size_t end = f.pattern.find(';', pos);
          if (end == std::string::npos) end = f.pattern.size();
          std::string p = f.pattern.substr(pos, end - pos);
          if (!p.empty()) gtk_file_filter_add_pattern(filter, p.c_str());
          pos = end + 1;
        }
        // The chooser takes over the filter's floating reference, so it is not released here.
        gtk_file_chooser_add_filter(chooser, filter);
      }
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // GTK gives null for a choice that has no local path; the result then stays empty, as if
        // the dialog had been cancelled. The returned string has to be freed.
        if (char* path = gtk_file_chooser_get_filename(chooser)) {
          chosen = path;
          g_free(path);
        }
      }
      // A native chooser is a plain GObject and not a widget, so it is released with an unref
      // instead of gtk_widget_destroy.
      g_object_unref(dialog);
    });
    return chosen;
  }

  // The view shows only the app's page: links elsewhere go to the desktop
  // (the system browser, through the portal where there is one), new windows
  // are never opened, and nothing navigates the view away.
  void installNavigationPolicy() {
    g_signal_connect(m_view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                       auto* shell = static_cast<GtkShell*>(self);
                       auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                       WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                       WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                       const char* uri = webkit_uri_request_get_uri(request);
                       // The request for a new window is tested before the click, so a clicked
                       // link that wants a window of its own counts as NewWindow. Whatever is
                       // neither, such as a redirect or a navigation by script, stays a Load.
                       NavigationKind kind = NavigationKind::Load;
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) kind = NavigationKind::NewWindow;
                       else if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
                         kind = NavigationKind::LinkClick;
                       // A missing address is judged as an empty one.
                       switch (decideNavigation(shell->m_origin, uri ? uri : "", kind)) {
                         case NavigationAction::Allow:
                           return FALSE;  // WebKit's default: load it
                         case NavigationAction::Ignore:
                           webkit_policy_decision_ignore(decision);
                           return TRUE;
                         case NavigationAction::OpenOutside:
                           webkit_policy_decision_ignore(decision);
                           shell->openOutside(uri);
                           return TRUE;
                       }
                       return FALSE;
                     }),
                     this);
    // A new window that slipped past the policy (none should) is refused.
    g_signal_connect(m_view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
  }

  // A failure is logged and goes no further, so the page is not told. The log lines written here
  // leave the address out.
  void openOutside(const char* uri) {
    GError* error = nullptr;
    logf("[App] Opening an outside link in the desktop's browser");
    if (!gtk_show_uri_on_window(GTK_WINDOW(m_window), uri, GDK_CURRENT_TIME, &error)) {
      logf("[App] Could not open the link: {}", error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
  }

  // Native drops are taken before WebKit sees them, so the page never gets a
  // second, path-less copy of the same drop.
  void installDropHandlers() {
    GtkWidget* view = GTK_WIDGET(m_view);
    g_signal_connect(view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, int x, int y, guint time, gpointer self) -> gboolean {
                       auto* shell = static_cast<GtkShell*>(self);
                       shell->m_dropX = x;
                       shell->m_dropY = y;
                       // Marks the next data as the answer to this request. WebKit asks for drag
                       // data too, while the pointer is still moving, and that has to reach its
                       // own handler.
                       shell->m_dropPending = true;
                       gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
                       // TRUE accepts the drop and ends the signal's emission before WebKit's own
                       // handler is run.
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, int, int, GtkSelectionData* data, guint,
                                    guint time, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (!shell->m_dropPending) return;  // WebKit's own drag data
                       shell->m_dropPending = false;
                       // This signal has no return value that could stop it, so its emission is
                       // ended by name.
                       g_signal_stop_emission_by_name(w, "drag-data-received");
                       std::vector<std::string> files;
                       if (gchar** uris = gtk_selection_data_get_uris(data)) {
                         for (gchar** u = uris; *u; ++u) {
                           // Turns a file URI into a path, with "%20" decoded to a space. Other
                           // URIs, such as a dragged web link, give null and are left out.
                           if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                             files.emplace_back(path);
                             g_free(path);
                           }
                         }
                         g_strfreev(uris);
                       }
                       // Tells the drag's source that the drop is over, as a success when at least
                       // one path came out. The FALSE says that the source must not delete its
                       // files, so the drop is never a move.
                       gtk_drag_finish(ctx, !files.empty(), FALSE, time);
                       // Called with an empty list too, so the handler may see a drop without
                       // files.
                       shell->describeDropTarget(std::move(files));
                     }),
                     this);
  }

  // Asks the page what lies under the drop point and hands the handler the files together with the
  // answer. The script runs asynchronously, so this returns before the handler is called.
  void describeDropTarget(std::vector<std::string> files) {
    struct Pending {
      GtkShell* shell;
      std::vector<std::string> files;
    };
    // Carries the files across the asynchronous call. The callback takes ownership at its start,
    // so the object is freed on every path through it.
    auto* pending = new Pending{this, std::move(files)};
    // The script is a printf format whose two %d take the point, so 120 and 45 end it in "(120,
    // 45)". Any other percent sign added to it would have to be doubled.
    gchar* script = g_strdup_printf(kDropTargetScript, m_dropX, m_dropY);
    webkit_web_view_evaluate_javascript(
        m_view, script, -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
          DropEvent event;
          event.files = std::move(pending->files);
          // Stays null when the script fails, finds no element or answers with anything but a JSON
          // object. The files are delivered all the same.
          event.details = nullptr;
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) {
            if (jsc_value_is_string(value)) {
              gchar* text = jsc_value_to_string(value);
              auto parsed = parseJson(text);
              if (parsed && parsed->is_object()) event.details = std::move(*parsed);
              g_free(text);
            }
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          if (pending->shell->m_onDrop) pending->shell->m_onDrop(event);
        },
        pending);
    g_free(script);
  }

  GThread* m_mainThread = nullptr;
  bool m_hasDisplay = false;
  // Null until openWindow has run.
  GtkWidget* m_window = nullptr;
  std::optional<WindowGeometry> m_geometry;  // GTK thread
  GtkWidget* m_menuBar = nullptr;
  // Decides at the end of openWindow whether the menu bar stays visible.
  int m_menuItems = 0;
  GtkWidget* m_page = nullptr;  // the page window, when open
  WebKitWebView* m_pageView = nullptr;
  // Set by the page's rvReady message and reset with each page window.
  bool m_pageReady = false;
  std::vector<std::string> m_pageQueue;  // scripts waiting for the page's ready message
  std::string m_pageURL;                 // the one address the page window loads
  WebKitWebView* m_view = nullptr;
  std::string m_url;
  std::string m_origin;  // scheme://host:port of m_url
  std::function<void(const DropEvent&)> m_onDrop;
  // True from a drop until its data arrives.
  bool m_dropPending = false;
  int m_dropX = 0, m_dropY = 0;
};

}  // namespace

// Gives a shell even when no display could be opened; openWindow is what reports that. GTK removes
// the options it knows from argc and argv, so they are best parsed afterwards.
std::unique_ptr<Shell> makeGtkShell(int* argc, char*** argv) { return std::make_unique<GtkShell>(argc, argv); }

// Needs no shell object and runs its own GTK setup, so it works before one exists. Blocks until
// the box is closed; false means that nothing was shown.
bool showMessageBox(const std::string& title, const std::string& text, MessageKind kind) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // One non-empty variable, X11's or Wayland's, is enough to go on.
  if ((!display || !*display) && (!wayland || !*wayland)) return false;
  g_set_prgname(std::string(kProgramName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                             kind == MessageKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying the box only queues work for the display. With no main loop to follow, the pending
  // events are handled here so that the box is gone from the screen when the function returns.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace rv::shell
