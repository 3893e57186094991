/*
 * Builds the control window in two stages: create_control_window makes an empty GTK window and
 * stores what a view will need, and ensure_view makes the web view from that on first use. Showing
 * the window goes through ensure_view, and w.view tells whether the second stage has been done.
 * The handlers connected to the view keep it on the app's own page at a fixed zoom. Once
 * hide_on_close is connected, closing leaves window and view alive for the next show.
 */
#include "shell/control_window.hpp"

#include "shell/app_scheme.hpp"
#include "shell/shell_resources.hpp"

namespace farwick {
namespace {

// The view opens nothing but the app's own page: no links out, no new windows.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // TRUE means that the decision was made here; FALSE leaves other kinds, such as responses, to
  // WebKit's default.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitURIRequest* request = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
      if (is_app_uri(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// A null return tells WebKit that no view was made, so a script that opens a window gets none.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Page zoom stays at 100 %: the zoom shortcuts and Ctrl+wheel do nothing.
gboolean swallow_zoom_key(GtkWidget*, GdkEventKey* event, gpointer) {
  // Without Ctrl these keys are ordinary typing and must reach the page. Other modifiers are not
  // looked at, so Ctrl+Shift with plus is caught as well.
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean swallow_zoom_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}

// Without the TRUE, GTK would go on to destroy the window, and the pointers in ControlWindow would
// dangle.
gboolean hide_instead_of_close(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;  // vetoed
}

// The control page is one small local document: what a browser keeps for fast page changes,
// media, 3D and GPU compositing only costs memory here. Nothing the page uses is turned off.
void trim_settings(WebKitSettings* settings) {
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
}

}  // namespace

void trim_web_context(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
}

ControlWindow create_control_window(const ControlWindowOptions& options,
                                    std::function<WebKitWebContext*()> context,
                                    WebKitUserContentManager* content,
                                    std::function<void(WebKitWebView*)> on_view_made) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), options.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_NONE);  // the window manager places it
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(window), FALSE);
  // A missing icon is not an error: the window goes without. GTK keeps its own reference, so ours
  // is released.
  if (auto icon = resource_pixbuf(kAppIconResource)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon.value());
    g_object_unref(icon.value());
  }
  // The view may be made long after the caller has let go of its own reference.
  g_object_ref(content);
  // The values go by position and must follow the order of the fields in ControlWindow; the
  // nullptr is the view.
  return ControlWindow{options.label, GTK_WINDOW(window), nullptr, options, std::move(context), content,
                       std::move(on_view_made)};
}

WebKitWebView* ensure_view(ControlWindow& w) {
  if (w.view) return w.view;
  WebKitSettings* settings = webkit_settings_new();
  trim_settings(settings);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // The context, the content manager and the automation flag can be given only at construction.
  // w.context() is first called here, so the context too can be made as late as this.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.context(), "user-content-manager",
                                            w.content, "settings", settings, "is-controlled-by-automation",
                                            w.options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // Connected before the load below, so the start page itself passes through decide_policy.
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(swallow_zoom_key), nullptr);
  g_signal_connect(view, "scroll-event", G_CALLBACK(swallow_zoom_scroll), nullptr);
  // The container takes over the new view's floating reference; w.view only borrows it.
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // Set before the callback, so that a callback which asks for the view gets this one and does not
  // make a second.
  w.view = view;
  if (w.on_view_made) w.on_view_made(view);

  // Loaded after on_view_made, so that what the callback attaches is in place before the page's
  // scripts run.
  webkit_web_view_load_uri(view, kStartPage);
  return view;
}

// The view is made first, so the window does not appear empty.
void show_and_focus(ControlWindow& w) {
  ensure_view(w);
  gtk_window_present(w.window);
}

void hide_on_close(const ControlWindow& w) {
  g_signal_connect(w.window, "delete-event", G_CALLBACK(hide_instead_of_close), nullptr);
}

}  // namespace farwick
