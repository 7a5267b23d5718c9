#include "ui/gtk/gtk_toolkit.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "ui/bridge_host.hpp"
#include "ui/toolkit_core.hpp"

namespace tarnwick::ui {

namespace {

using namespace std::chrono_literals;

constexpr const char* kHandlerName = "tarnwick";
// How the init script reaches the host: a script message handler whose postMessage answers
// with a Promise of the reply.
constexpr std::string_view kChannel =
    "(function (h) { var post = h.postMessage; return function (text) { return post.call(h, "
    "text); }; })(window.webkit.messageHandlers.tarnwick)";

EvalResult to_eval_result(JSCValue* value) {
  EvalResult result;
  result.ok = true;
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return result;
  char* json = jsc_value_to_json(value, 0);
  if (json) {
    auto parsed = Json::parse(json, nullptr, false);
    if (!parsed.is_discarded()) result.value = std::move(parsed);
    g_free(json);
  }
  // A value JSON cannot hold (a function, a cycle) reads as null.
  jsc_context_clear_exception(jsc_value_get_context(value));
  return result;
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated";
  }
  return "unknown";
}

// Tests without a compositing manager pretend to have one (GUI thread only).
std::optional<bool>& composited_override() {
  static std::optional<bool> value;
  return value;
}

class GtkWindowImpl;

// The longest a hidden window's first page waits for the shown windows' first pages.
constexpr guint kHeldFirstLoadLimitMs = 3000;

class GtkLoop : public GuiLoop {
 public:
  std::thread::id gui_thread = std::this_thread::get_id();
  WebKitWebContext* context = nullptr;
  // The live views of our own pages (GUI thread): a new one is created related to one of them,
  // which puts it in the same web process.
  std::vector<WebKitWebView*> own_views;
  // Views of our own share one web process, so the first page of a window made hidden waits
  // while a shown window's first page loads: the page the user looks at comes first (GUI thread).
  int shown_first_loads = 0;
  std::vector<std::weak_ptr<GtkWindowImpl>> held_first_loads;
  guint held_limit_source = 0;

  ~GtkLoop() override {
    if (held_limit_source != 0) g_source_remove(held_limit_source);
  }

  void hold_first_load(const std::shared_ptr<GtkWindowImpl>& window);
  void shown_first_load_ended();
  void release_held_first_loads();

  void post(std::function<void()> fn) override {
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, &GtkLoop::run_posted,
                    new std::function<void()>(std::move(fn)), &GtkLoop::free_posted);
  }
  bool is_gui_thread() const override { return std::this_thread::get_id() == gui_thread; }
  void run_loop() override { gtk_main(); }
  void stop_loop() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  void run_nested_once() override { gtk_main_iteration_do(TRUE); }

 private:
  static gboolean run_posted(gpointer data) {
    guarded("GUI 线程任务", [data] { (*static_cast<std::function<void()>*>(data))(); });
    return G_SOURCE_REMOVE;
  }
  static void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
};

class GtkWindowImpl : public CoreWindow {
 public:
  GtkWindowImpl(std::shared_ptr<GtkLoop> loop, const WindowOptions& options)
      : CoreWindow(loop, options), gtk_(std::move(loop)) {}

  ~GtkWindowImpl() override = default;

  // GUI thread.
  void build() {
    const WindowOptions& options = this->options();
    ucm_ = webkit_user_content_manager_new();
    if (has_bridge()) {
      g_signal_connect(ucm_, "script-message-with-reply-received::tarnwick",
                       G_CALLBACK(&GtkWindowImpl::on_script_message), this);
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kHandlerName,
                                                                             nullptr);
      const auto source = bridge_script(kChannel);
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm_, script);
      webkit_user_script_unref(script);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, gtk_->debug());
    // A related view takes the engine context of the view it is related to.
    WebKitWebView* related =
        options.foreign_site || gtk_->own_views.empty() ? nullptr : gtk_->own_views.front();
    view_ = WEBKIT_WEB_VIEW(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                               "user-content-manager", ucm_, "settings", settings, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", gtk_->context,
                               "user-content-manager", ucm_, "settings", settings, nullptr));
    g_object_unref(settings);
    if (!options.foreign_site) gtk_->own_views.push_back(view_);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options.title.c_str());
    const int min_width = std::max(1, options.min_width);
    const int min_height = std::max(1, options.min_height);
    const int width = std::max(options.width, min_width);
    const int height = std::max(options.height, min_height);
    gtk_window_set_default_size(window, width, height);
    GdkGeometry geometry{};
    geometry.min_width = min_width;
    geometry.min_height = min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, options.resizable);
    if (!options.resizable) gtk_widget_set_size_request(window_, width, height);
    gtk_window_set_keep_above(window, options.on_top);
    keep_above_ = options.on_top;
    set_background(options.background_color);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWindowImpl::on_load_failed_signal), this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(&GtkWindowImpl::on_web_process_terminated), this);

    if (options.hidden && !options.foreign_site && gtk_->shown_first_loads > 0) {
      first_load_held_ = true;
      gtk_->hold_first_load(std::static_pointer_cast<GtkWindowImpl>(shared_from_this()));
    } else {
      if (!options.hidden && !options.foreign_site && (options.url || options.html)) {
        shown_first_load_ = true;
        ++gtk_->shown_first_loads;
      }
      load_first_page();
    }
    if (!options.hidden) gtk_widget_show(window_);
  }

  // GUI thread: a held first page loads now, unless another page was asked for meanwhile.
  void release_first_load() {
    if (!first_load_held_ || !view_) return;
    first_load_held_ = false;
    load_first_page();
  }

  // GUI thread: the GtkWindow, or null once destroyed.
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* web_view() const { return view_; }
  // GUI thread: what the window was last asked for (GTK has no getter; a window manager may
  // or may not honour it).
  bool keep_above() const { return keep_above_; }

  void set_developer_extras(bool on) {
    if (view_) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), on);
  }

 protected:
  // A page asked for by name replaces a first page still held.
  void native_load_url(const std::string& url) override {
    first_load_held_ = false;
    webkit_web_view_load_uri(view_, url.c_str());
  }
  void native_load_html(const std::string& html, const std::string& base_url) override {
    first_load_held_ = false;
    webkit_web_view_load_html(view_, html.c_str(), base_url.c_str());
  }
  void native_reload() override {
    if (first_load_held_) {
      release_first_load();
      return;
    }
    webkit_web_view_reload(view_);
  }
  void native_evaluate(const std::string& script, std::function<void(EvalResult)> done) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, &GtkWindowImpl::on_evaluated,
                                        new std::function<void(EvalResult)>(std::move(done)));
  }
  // Shown, it is a page the user looks at: it waits no longer.
  void native_show() override {
    release_first_load();
    gtk_widget_show(window_);
  }
  void native_hide() override { gtk_widget_hide(window_); }
  void native_restore() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }
  void native_destroy() override {
    if (window_) gtk_widget_destroy(window_);
  }
  void native_set_on_top(bool on_top) override {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
    keep_above_ = on_top;
  }

 private:
  void set_background(const std::string& color) {
    GdkRGBA rgba;
    if (!gdk_rgba_parse(&rgba, color.c_str())) {
      spdlog::warn("窗口背景颜色无效: {}", color);
      return;
    }
    webkit_web_view_set_background_color(view_, &rgba);
    char* text = gdk_rgba_to_string(&rgba);
    const std::string css = std::string("window { background-color: ") + text + "; }";
    g_free(text);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }

  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(EvalResult)>> done(
        static_cast<std::function<void(EvalResult)>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    EvalResult outcome = error ? eval_failure(error->message) : to_eval_result(value);
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    (*done)(std::move(outcome));
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkWindowImpl*>(data);
    guarded("Bridge 消息处理", [&] { self->handle_message(value, reply); });
    return TRUE;
  }

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::string text;
    char* raw =
        jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    if (raw) {
      text = raw;
      g_free(raw);
    }
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    std::weak_ptr<GtkWindowImpl> weak = std::static_pointer_cast<GtkWindowImpl>(shared_from_this());
    bridge_message(std::move(text), [weak, context, reply](const BridgeReply& answer) {
      auto self = weak.lock();
      if (self && self->view_) {
        const auto body = answer.to_text();
        JSCValue* result = jsc_value_new_string(context, body.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    return static_cast<GtkWindowImpl*>(data)->closing_requested() ? FALSE : TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWindowImpl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->page_load_started();
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      self->page_committed(uri ? uri : "");
    } else if (event == WEBKIT_LOAD_FINISHED) {
      self->first_load_ended();
      self->page_loaded();
    }
  }

  // The shown window's first page is through (loaded, failed or gone): held pages may load.
  void first_load_ended() {
    if (!shown_first_load_) return;
    shown_first_load_ = false;
    gtk_->shown_first_load_ended();
  }

  static gboolean on_load_failed_signal(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                        gpointer data) {
    // A load replaced by the next one (a new address, a reload) has not failed, nor one the
    // engine turned into something else (a download, a type it does not show, a plug-in).
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        (error && (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR))) {
      return FALSE;
    }
    auto* self = static_cast<GtkWindowImpl*>(data);
    self->first_load_ended();
    bool handled = false;
    guarded("页面加载失败处理",
            [&] { handled = self->page_load_failed(uri ? uri : "", error ? error->message : ""); });
    // Handled: our own page follows, the engine's error page is not wanted.
    return handled ? TRUE : FALSE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<GtkWindowImpl*>(data);
    self->first_load_ended();
    self->page_crashed(termination_reason(reason));
  }

  static void on_destroy(GtkWidget*, gpointer data) { static_cast<GtkWindowImpl*>(data)->gone(); }

  void gone() {
    first_load_ended();
    first_load_held_ = false;
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(ucm_, this);
    if (has_bridge()) {
      webkit_user_content_manager_unregister_script_message_handler(ucm_, kHandlerName);
    }
    g_object_unref(ucm_);
    auto& own = gtk_->own_views;
    own.erase(std::remove(own.begin(), own.end(), view_), own.end());
    ucm_ = nullptr;
    window_ = nullptr;
    view_ = nullptr;
    native_gone();
  }

  std::shared_ptr<GtkLoop> gtk_;
  // GUI thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  bool keep_above_ = false;
  // Made hidden while a shown window's first page loaded: its own first page waits.
  bool first_load_held_ = false;
  // Shown with a first page that has not finished loading yet.
  bool shown_first_load_ = false;
};

void GtkLoop::hold_first_load(const std::shared_ptr<GtkWindowImpl>& window) {
  held_first_loads.push_back(window);
  if (held_limit_source != 0) return;
  // A first page that never finishes (a stalled server) holds the others only so long.
  held_limit_source = g_timeout_add(
      kHeldFirstLoadLimitMs,
      +[](gpointer data) -> gboolean {
        auto* loop = static_cast<GtkLoop*>(data);
        loop->held_limit_source = 0;
        loop->release_held_first_loads();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkLoop::shown_first_load_ended() {
  if (shown_first_loads > 0) --shown_first_loads;
  if (shown_first_loads == 0) release_held_first_loads();
}

void GtkLoop::release_held_first_loads() {
  if (held_limit_source != 0) {
    g_source_remove(held_limit_source);
    held_limit_source = 0;
  }
  auto held = std::move(held_first_loads);
  held_first_loads.clear();
  for (auto& weak : held) {
    if (auto window = weak.lock()) window->release_first_load();
  }
}

class GtkToolkit : public ToolkitCore {
 public:
  explicit GtkToolkit(const ToolkitOptions& options, std::shared_ptr<GtkLoop> loop)
      : ToolkitCore(loop), gtk_(std::move(loop)) {
    if (!gtk_init_check(nullptr, nullptr)) throw ToolkitError("cannot open a display");
    if (options.data_dir.empty()) {
      gtk_->context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
      return;
    }
    const std::filesystem::path dir(options.data_dir);
    std::error_code ec;
    std::filesystem::create_directories(dir / "cache", ec);
    if (ec) spdlog::warn("无法创建 WebView 数据目录 {}: {}", dir.string(), ec.message());
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                        (dir / "cache").c_str(), nullptr);
    gtk_->context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), (dir / "cookies.sqlite").c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(manager);
  }

  ~GtkToolkit() override {
    // Windows cannot outlive the engine they run in.
    close_all();
    g_object_unref(gtk_->context);
    gtk_->context = nullptr;
  }

 protected:
  std::shared_ptr<CoreWindow> build_window(const WindowOptions& options) override {
    auto window = std::make_shared<GtkWindowImpl>(gtk_, options);
    window->build();
    return window;
  }

  void debug_changed(bool debug) override {
    for (auto& window : loop()->live_windows()) {
      static_cast<GtkWindowImpl&>(*window).set_developer_extras(debug);
    }
  }

 public:
  std::optional<int> set_shown_windows_opacity(double opacity) override {
    auto answer = std::make_shared<Answer<std::optional<int>>>();
    auto loop = gtk_;
    auto apply = [loop, opacity, answer]() {
      GdkScreen* screen = gdk_screen_get_default();
      const bool composited =
          composited_override().value_or(screen != nullptr && gdk_screen_is_composited(screen));
      if (!composited) {
        answer->give(std::nullopt);
        return;
      }
      int changed = 0;
      for (auto& window : loop->live_windows()) {
        GtkWindow* gtk = static_cast<GtkWindowImpl&>(*window).gtk_window();
        if (!gtk || !gtk_widget_get_visible(GTK_WIDGET(gtk))) continue;
        gtk_widget_set_opacity(GTK_WIDGET(gtk), opacity);
        ++changed;
      }
      answer->give(changed);
    };
    if (gtk_->is_gui_thread()) {
      apply();
      return answer->wait();
    }
    if (!gtk_->add_end_wait([answer]() { answer->give(std::nullopt); })) return std::nullopt;
    gtk_->post(std::move(apply));
    return answer->wait_for(kWindowCreateWait).value_or(std::nullopt);
  }

 protected:
  void show_confirm(const std::shared_ptr<CoreWindow>& parent, const std::string& title,
                    const std::string& message, std::function<void(bool)> answer) override {
    GtkWindow* transient = parent ? static_cast<GtkWindowImpl&>(*parent).gtk_window() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(
        transient, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Enter confirms and Escape declines, as a system's own question does.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)) {
      gtk_widget_grab_focus(ok);
    }
    using Give = std::function<void(bool)>;
    auto* slot = new Give(std::move(answer));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          (*static_cast<Give*>(data))(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        slot, nullptr, GConnectFlags(0));
    // Also when the parent takes the dialog with it.
    g_signal_connect_data(
        dialog, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<Give*>(data))(false); }), slot,
        +[](gpointer data, GClosure*) { delete static_cast<Give*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
  }

  void show_open_file(const std::shared_ptr<CoreWindow>& parent,
                      const std::vector<FileFilter>& filters,
                      std::function<void(std::optional<std::string>)> answer) override {
    using Path = std::optional<std::string>;
    GtkWindow* transient = parent ? static_cast<GtkWindowImpl&>(*parent).gtk_window() : nullptr;
    struct Chooser {
      GtkFileChooserNative* native = nullptr;
      std::function<void(Path)> answer;
      void close(Path path) {
        answer(std::move(path));
        if (!native) return;
        auto* n = native;
        native = nullptr;
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(n));
        g_object_unref(n);
      }
    };
    auto chooser = std::make_shared<Chooser>();
    chooser->answer = std::move(answer);
    chooser->native = gtk_file_chooser_native_new(nullptr, transient, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser->native), TRUE);
    for (const auto& filter : filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(f, pattern.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser->native), f);
    }
    auto* slot = new std::shared_ptr<Chooser>(chooser);
    g_signal_connect_data(
        chooser->native, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto& c = *static_cast<std::shared_ptr<Chooser>*>(data);
          Path path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              path = name;
              g_free(name);
            }
          }
          c->close(std::move(path));
        }),
        slot,
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Chooser>*>(data); },
        GConnectFlags(0));
    if (parent) parent->when_destroyed([chooser]() { chooser->close(std::nullopt); });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser->native));
  }

 private:
  std::shared_ptr<GtkLoop> gtk_;
};

GtkWindow* gtk_window_of(Window& window) {
  auto* impl = dynamic_cast<GtkWindowImpl*>(&window);
  return impl ? impl->gtk_window() : nullptr;
}

}  // namespace

namespace gtk_testing {

bool request_close(Window& window) {
  GtkWindow* gtk = gtk_window_of(window);
  if (!gtk) return false;
  // The close request travels as a window-system event, which needs a realized window.
  gtk_widget_realize(GTK_WIDGET(gtk));
  gtk_window_close(gtk);
  return true;
}

namespace {
GtkDialog* dialog_over(Window& parent, bool message_only) {
  GtkWindow* gtk = gtk_window_of(parent);
  if (!gtk) return nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* item = toplevels; item; item = item->next) {
    auto* candidate = GTK_WINDOW(item->data);
    const bool kind = message_only ? GTK_IS_MESSAGE_DIALOG(candidate) : GTK_IS_DIALOG(candidate);
    if (kind && gtk_widget_get_visible(GTK_WIDGET(candidate)) &&
        gtk_window_get_transient_for(candidate) == gtk) {
      found = GTK_DIALOG(candidate);
      break;
    }
  }
  g_list_free(toplevels);
  return found;
}
}  // namespace

bool terminate_page_process(Window& window) {
  auto* impl = dynamic_cast<GtkWindowImpl*>(&window);
  if (!impl || !impl->web_view()) return false;
  webkit_web_view_terminate_web_process(impl->web_view());
  return true;
}

bool dialog_open(Window& parent) { return dialog_over(parent, false) != nullptr; }

bool choose_file(Window& parent, const std::string& path) {
  GtkDialog* dialog = dialog_over(parent, false);
  if (!dialog || !GTK_IS_FILE_CHOOSER(dialog)) return false;
  // The chooser selects a file once its folder is read: accept only when it shows as chosen.
  char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  const bool selected = chosen != nullptr && path == chosen;
  g_free(chosen);
  if (!selected) {
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), path.c_str());
    return false;
  }
  gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  return true;
}

std::optional<double> opacity(Window& window) {
  GtkWindow* gtk = gtk_window_of(window);
  if (!gtk) return std::nullopt;
  return gtk_widget_get_opacity(GTK_WIDGET(gtk));
}

std::optional<bool> keep_above(Window& window) {
  auto* impl = dynamic_cast<GtkWindowImpl*>(&window);
  if (!impl || !impl->gtk_window()) return std::nullopt;
  return impl->keep_above();
}

void set_composited(std::optional<bool> composited) { composited_override() = composited; }

bool answer_confirm(Window& parent, bool ok) {
  GtkDialog* dialog = dialog_over(parent, true);
  if (!dialog) return false;
  gtk_dialog_response(dialog, ok ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
  return true;
}

}  // namespace gtk_testing

std::unique_ptr<Toolkit> make_gtk_toolkit(const ToolkitOptions& options) {
  return std::make_unique<GtkToolkit>(options, std::make_shared<GtkLoop>());
}

}  // namespace tarnwick::ui
