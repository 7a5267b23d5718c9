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

#include <spdlog/spdlog.h>

#include "common/tasks.hpp"
#include "ui/bridge_host.hpp"

namespace tarnwick::ui {

namespace {

using namespace std::chrono_literals;

constexpr const char* kHandlerName = "tarnwick";
// How the init script reaches the host: a script message handler whose postMessage answers
// with a Promise of the reply.
constexpr std::string_view kChannel =
    "(function (h) { var post = h.postMessage; return function (text) { return post.call(h, "
    "text); }; })(window.webkit.messageHandlers.tarnwick)";
constexpr auto kCreateWait = 10s;

// Calls C code makes into ours must not let an exception through.
template <typename Fn>
void guarded(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    spdlog::error("{}异常: {}", what, e.what());
  } catch (...) {
    spdlog::error("{}异常", what);
  }
}

// A worker's wait for an answer that the GUI thread gives; also ended when the window or the
// loop goes away, so it never outlives them.
template <typename T>
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;

  void give(T v) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (value) return;
      value = std::move(v);
    }
    cv.notify_all();
  }
  bool given() {
    std::lock_guard<std::mutex> lock(mutex);
    return value.has_value();
  }
  T wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return value.has_value(); });
    return *value;
  }
};

EvalResult eval_failure(std::string error) {
  EvalResult result;
  result.error = std::move(error);
  return result;
}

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

class GtkWindowImpl;

// Tests without a compositing manager pretend to have one (GUI thread only).
std::optional<bool>& composited_override() {
  static std::optional<bool> value;
  return value;
}

struct Core {
  std::thread::id gui_thread = std::this_thread::get_id();
  WebKitWebContext* context = nullptr;
  std::atomic<bool> debug{false};
  std::atomic<bool> running{false};
  std::atomic<bool> quit_requested{false};
  // GUI thread only.
  std::vector<std::weak_ptr<GtkWindowImpl>> windows;
  int live_windows = 0;
  // Workers waiting for a dialog; ended when the loop ends.
  std::mutex waits_mutex;
  std::vector<std::function<void()>> end_waits;
  bool loop_ended = false;

  bool is_gui_thread() const { return std::this_thread::get_id() == gui_thread; }

  static gboolean run_posted(gpointer data) {
    guarded("GUI 线程任务", [data] { (*static_cast<std::function<void()>*>(data))(); });
    return G_SOURCE_REMOVE;
  }
  static void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

  void post(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, &Core::run_posted,
                    new std::function<void()>(std::move(fn)), &Core::free_posted);
  }

  // False when no loop will come to the wait any more.
  bool add_end_wait(std::function<void()> end) {
    std::lock_guard<std::mutex> lock(waits_mutex);
    if (loop_ended) return false;
    end_waits.push_back(std::move(end));
    return true;
  }
  void loop_starts() {
    std::lock_guard<std::mutex> lock(waits_mutex);
    loop_ended = false;
  }
  void end_all_waits() {
    std::vector<std::function<void()>> ends;
    {
      std::lock_guard<std::mutex> lock(waits_mutex);
      loop_ended = true;
      ends.swap(end_waits);
    }
    for (auto& end : ends) end();
  }

  void window_gone() {
    --live_windows;
    if (live_windows == 0 && running && gtk_main_level() > 0) gtk_main_quit();
  }
};

class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(std::shared_ptr<Core> core, const WindowOptions& options)
      : core_(std::move(core)), options_(options) {
    if (options_.bridge) {
      std::weak_ptr<Core> weak = core_;
      bridge_ = std::make_shared<BridgeHost>(options_.bridge, options_.bridge_origins,
                                             [weak](std::function<void()> fn) {
                                               if (auto core = weak.lock()) {
                                                 core->post(std::move(fn));
                                               }
                                             });
    }
  }

  ~GtkWindowImpl() override = default;

  // GUI thread. The window keeps itself alive until its widget is destroyed: dropping the last
  // handle does not close a window.
  void build() {
    self_ = shared_from_this();
    ucm_ = webkit_user_content_manager_new();
    if (bridge_) {
      g_signal_connect(ucm_, "script-message-with-reply-received::tarnwick",
                       G_CALLBACK(&GtkWindowImpl::on_script_message), this);
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kHandlerName,
                                                                             nullptr);
      const auto source = bridge_->init_script(kChannel);
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm_, script);
      webkit_user_script_unref(script);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, core_->debug.load());
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_->context,
                                     "user-content-manager", ucm_, "settings", settings, nullptr));
    g_object_unref(settings);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options_.title.c_str());
    const int min_width = std::max(1, options_.min_width);
    const int min_height = std::max(1, options_.min_height);
    const int width = std::max(options_.width, min_width);
    const int height = std::max(options_.height, min_height);
    gtk_window_set_default_size(window, width, height);
    GdkGeometry geometry{};
    geometry.min_width = min_width;
    geometry.min_height = min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, options_.resizable);
    if (!options_.resizable) gtk_widget_set_size_request(window_, width, height);
    gtk_window_set_keep_above(window, options_.on_top);
    keep_above_ = options_.on_top;
    set_background(options_.background_color);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);

    if (options_.url) {
      webkit_web_view_load_uri(view_, options_.url->c_str());
    } else if (options_.html) {
      webkit_web_view_load_html(view_, options_.html->c_str(), options_.html_base_url.c_str());
    }
    if (!options_.hidden) gtk_widget_show(window_);
  }

  void load_url(const std::string& url) override {
    on_gui([url](GtkWindowImpl& self) { webkit_web_view_load_uri(self.view_, url.c_str()); });
  }

  void load_html(const std::string& html) override {
    on_gui([html](GtkWindowImpl& self) {
      webkit_web_view_load_html(self.view_, html.c_str(), self.options_.html_base_url.c_str());
    });
  }

  void evaluate_async(const std::string& script, std::function<void(EvalResult)> done) override {
    auto self = shared_from_this();
    auto run = [self, script, done = std::move(done)]() mutable {
      if (!self->view_) {
        if (done) done(eval_failure("window destroyed"));
        return;
      }
      const auto id = self->next_eval_++;
      self->pending_evals_[id] = std::move(done);
      webkit_web_view_evaluate_javascript(
          self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
          nullptr, &GtkWindowImpl::on_evaluated, new EvalTicket{self, id});
    };
    if (core_->is_gui_thread()) {
      run();
    } else {
      core_->post(std::move(run));
    }
  }

  EvalResult evaluate(const std::string& script, std::chrono::milliseconds timeout) override {
    if (core_->is_gui_thread()) return eval_failure("evaluate would block the GUI thread");
    if (!exists()) return eval_failure("window destroyed");
    auto answer = std::make_shared<Answer<EvalResult>>();
    evaluate_async(script, [answer](EvalResult result) { answer->give(std::move(result)); });
    std::unique_lock<std::mutex> lock(answer->mutex);
    if (!answer->cv.wait_for(lock, timeout, [&] { return answer->value.has_value(); })) {
      return eval_failure("evaluation timed out");
    }
    return *answer->value;
  }

  void show() override {
    on_gui([](GtkWindowImpl& self) { gtk_widget_show(self.window_); });
  }

  void hide() override {
    on_gui([](GtkWindowImpl& self) { gtk_widget_hide(self.window_); });
  }

  void restore() override {
    on_gui([](GtkWindowImpl& self) {
      gtk_window_deiconify(GTK_WINDOW(self.window_));
      gtk_window_present(GTK_WINDOW(self.window_));
    });
  }

  void destroy() override {
    destroyed_ = true;
    on_gui([](GtkWindowImpl& self) { gtk_widget_destroy(self.window_); });
  }

  void set_on_top(bool on_top) override {
    on_gui([on_top](GtkWindowImpl& self) {
      gtk_window_set_keep_above(GTK_WINDOW(self.window_), on_top);
      self.keep_above_ = on_top;
    });
  }

  // GUI thread: what the window was last asked for (GTK has no getter; a window manager may
  // or may not honour it).
  bool keep_above() const { return keep_above_; }

  bool exists() const override { return !destroyed_; }
  std::string title() const override { return options_.title; }

  void on_loaded(std::function<void()> handler) override {
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    loaded_ = std::move(handler);
  }

  void on_closing(std::function<bool()> handler) override {
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    closing_ = std::move(handler);
  }

  // GUI thread: the GtkWindow, or null once destroyed.
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

  // GUI thread: `fn` runs when the window goes (at once when it is gone already).
  void when_destroyed(std::function<void()> fn) {
    if (!window_) {
      fn();
      return;
    }
    on_destroyed_.push_back(std::move(fn));
  }

  void set_developer_extras(bool on) {
    if (view_) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), on);
  }

 private:
  struct EvalTicket {
    std::weak_ptr<GtkWindowImpl> window;
    std::uint64_t id;
  };

  // Runs `fn` on the GUI thread while the widget exists; later calls are dropped.
  template <typename Fn>
  void on_gui(Fn fn) {
    auto run = [self = shared_from_this(), fn = std::move(fn)]() {
      if (self->window_) fn(*self);
    };
    if (core_->is_gui_thread()) {
      run();
    } else {
      core_->post(std::move(run));
    }
  }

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
    std::unique_ptr<EvalTicket> ticket(static_cast<EvalTicket*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    EvalResult outcome = error ? eval_failure(error->message) : to_eval_result(value);
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    auto self = ticket->window.lock();
    if (!self) return;
    auto it = self->pending_evals_.find(ticket->id);
    if (it == self->pending_evals_.end()) return;  // answered already: the window went
    auto done = std::move(it->second);
    self->pending_evals_.erase(it);
    if (done) guarded("脚本结果处理", [&] { done(std::move(outcome)); });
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
    std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
    // The page that posted is the one committed now: a page still being navigated to has not
    // replaced it yet.
    bridge_->dispatch(std::move(text), origin_of(committed_uri_),
                      [weak, context, reply](const BridgeReply& answer) {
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
    auto* self = static_cast<GtkWindowImpl*>(data);
    std::function<bool()> handler;
    {
      std::lock_guard<std::mutex> lock(self->handlers_mutex_);
      handler = self->closing_;
    }
    bool allow = true;
    if (handler) guarded("窗口关闭处理", [&] { allow = handler(); });
    return allow ? FALSE : TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWindowImpl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      self->committed_uri_ = uri ? uri : "";
    } else if (event == WEBKIT_LOAD_FINISHED) {
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> lock(self->handlers_mutex_);
        handler = self->loaded_;
      }
      if (handler) guarded("页面加载处理", handler);
    }
  }

  static void on_destroy(GtkWidget*, gpointer data) { static_cast<GtkWindowImpl*>(data)->gone(); }

  void gone() {
    auto keep = std::move(self_);
    destroyed_ = true;
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(ucm_, this);
    if (bridge_) webkit_user_content_manager_unregister_script_message_handler(ucm_, kHandlerName);
    g_object_unref(ucm_);
    ucm_ = nullptr;
    window_ = nullptr;
    view_ = nullptr;
    auto evals = std::move(pending_evals_);
    for (auto& [id, done] : evals) {
      if (done) guarded("脚本结果处理", [&] { done(eval_failure("window destroyed")); });
    }
    auto ends = std::move(on_destroyed_);
    for (auto& end : ends) guarded("窗口销毁处理", end);
    core_->window_gone();
  }

  std::shared_ptr<Core> core_;
  const WindowOptions options_;
  std::shared_ptr<BridgeHost> bridge_;
  std::atomic<bool> destroyed_{false};
  bool keep_above_ = false;
  std::mutex handlers_mutex_;
  std::function<void()> loaded_;
  std::function<bool()> closing_;
  // GUI thread only.
  std::shared_ptr<GtkWindowImpl> self_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::string committed_uri_;
  std::uint64_t next_eval_ = 1;
  std::map<std::uint64_t, std::function<void(EvalResult)>> pending_evals_;
  std::vector<std::function<void()>> on_destroyed_;
};

class GtkToolkit : public Toolkit {
 public:
  explicit GtkToolkit(const ToolkitOptions& options) : core_(std::make_shared<Core>()) {
    if (!gtk_init_check(nullptr, nullptr)) throw ToolkitError("cannot open a display");
    if (options.data_dir.empty()) {
      core_->context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
      return;
    }
    const std::filesystem::path dir(options.data_dir);
    std::error_code ec;
    std::filesystem::create_directories(dir / "cache", ec);
    if (ec) spdlog::warn("无法创建 WebView 数据目录 {}: {}", dir.string(), ec.message());
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                        (dir / "cache").c_str(), nullptr);
    core_->context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), (dir / "cookies.sqlite").c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(manager);
  }

  ~GtkToolkit() override {
    // Windows cannot outlive the engine they run in.
    for (auto& weak : std::vector<std::weak_ptr<GtkWindowImpl>>(core_->windows)) {
      auto window = weak.lock();
      if (window && window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    }
    core_->windows.clear();
    core_->end_all_waits();
    g_object_unref(core_->context);
    core_->context = nullptr;
  }

  std::shared_ptr<Window> create_window(const WindowOptions& options) override {
    if (options.url && options.html) throw ToolkitError("a window takes a url or html, not both");
    if (core_->is_gui_thread()) return build(core_, options);

    struct Request {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      bool abandoned = false;
      std::shared_ptr<GtkWindowImpl> window;
      std::string error;
    };
    auto request = std::make_shared<Request>();
    core_->post([core = core_, options, request]() {
      {
        std::lock_guard<std::mutex> lock(request->mutex);
        if (request->abandoned) return;
      }
      std::shared_ptr<GtkWindowImpl> window;
      std::string error;
      try {
        window = build(core, options);
      } catch (const std::exception& e) {
        error = e.what();
      }
      bool abandoned = false;
      {
        std::lock_guard<std::mutex> lock(request->mutex);
        abandoned = request->abandoned;
        request->done = true;
        request->window = window;
        request->error = error;
      }
      request->cv.notify_all();
      if (abandoned && window) window->destroy();
    });
    std::unique_lock<std::mutex> lock(request->mutex);
    if (!request->cv.wait_for(lock, kCreateWait, [&] { return request->done; })) {
      request->abandoned = true;
      throw ToolkitError("window creation timed out: " + options.title);
    }
    if (!request->window) throw ToolkitError("window creation failed: " + request->error);
    return request->window;
  }

  void run(std::function<void()> on_started, bool debug) override {
    if (!core_->is_gui_thread()) throw ToolkitError("the GUI loop runs on the toolkit's thread");
    if (core_->quit_requested.exchange(false)) return;
    core_->debug = debug;
    for (auto& weak : core_->windows) {
      if (auto window = weak.lock()) window->set_developer_extras(debug);
    }
    if (on_started) {
      post([on_started = std::move(on_started)]() { common::spawn("gui-started", on_started); });
    }
    core_->running = true;
    core_->loop_starts();
    gtk_main();
    core_->running = false;
    core_->quit_requested = false;
    core_->end_all_waits();
  }

  void quit() override {
    // run() may return and the toolkit go before post() is back; the core stays until then.
    auto core = core_;
    core->quit_requested = true;
    core->post([core]() {
      if (core->running && core->quit_requested && gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void post(std::function<void()> fn) override { core_->post(std::move(fn)); }
  bool is_gui_thread() const override { return core_->is_gui_thread(); }

  bool confirm(Window& parent, const std::string& title, const std::string& message) override {
    auto answer = std::make_shared<Answer<bool>>();
    auto owner = window_of(parent);
    auto show = [owner, title, message, answer]() {
      GtkWindow* transient = owner ? owner->gtk_window() : nullptr;
      if (owner && !transient) {
        answer->give(false);
        return;
      }
      GtkWidget* dialog = gtk_message_dialog_new(
          transient, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
          GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      // Enter confirms and Escape declines, as a system's own question does.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)) {
        gtk_widget_grab_focus(ok);
      }
      auto* slot = new std::shared_ptr<Answer<bool>>(answer);
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            (*static_cast<std::shared_ptr<Answer<bool>>*>(data))
                ->give(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
            gtk_widget_destroy(GTK_WIDGET(d));
          }),
          slot, nullptr, GConnectFlags(0));
      // Also when the parent takes the dialog with it.
      g_signal_connect_data(
          dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            (*static_cast<std::shared_ptr<Answer<bool>>*>(data))->give(false);
          }),
          slot,
          +[](gpointer data, GClosure*) {
            delete static_cast<std::shared_ptr<Answer<bool>>*>(data);
          },
          GConnectFlags(0));
      gtk_widget_show(dialog);
    };
    return ask(std::move(show), answer, false);
  }

  std::optional<int> set_shown_windows_opacity(double opacity) override {
    auto answer = std::make_shared<Answer<std::optional<int>>>();
    auto apply = [core = core_, opacity, answer]() {
      GdkScreen* screen = gdk_screen_get_default();
      const bool composited =
          composited_override().value_or(screen != nullptr && gdk_screen_is_composited(screen));
      if (!composited) {
        answer->give(std::nullopt);
        return;
      }
      int changed = 0;
      for (auto& weak : core->windows) {
        auto window = weak.lock();
        GtkWindow* gtk = window ? window->gtk_window() : nullptr;
        if (!gtk || !gtk_widget_get_visible(GTK_WIDGET(gtk))) continue;
        gtk_widget_set_opacity(GTK_WIDGET(gtk), opacity);
        ++changed;
      }
      answer->give(changed);
    };
    if (core_->is_gui_thread()) {
      apply();
      return answer->wait();
    }
    if (!core_->add_end_wait([answer]() { answer->give(std::nullopt); })) return std::nullopt;
    core_->post(std::move(apply));
    std::unique_lock<std::mutex> lock(answer->mutex);
    if (!answer->cv.wait_for(lock, kCreateWait, [&] { return answer->value.has_value(); })) {
      return std::nullopt;
    }
    return *answer->value;
  }

  std::optional<std::string> open_file(Window& parent,
                                       const std::vector<FileFilter>& filters) override {
    using Path = std::optional<std::string>;
    auto answer = std::make_shared<Answer<Path>>();
    auto owner = window_of(parent);
    auto show = [owner, filters, answer]() {
      GtkWindow* transient = owner ? owner->gtk_window() : nullptr;
      if (owner && !transient) {
        answer->give(std::nullopt);
        return;
      }
      struct Chooser {
        GtkFileChooserNative* native = nullptr;
        std::shared_ptr<Answer<Path>> answer;
        void close(Path path) {
          answer->give(std::move(path));
          if (!native) return;
          auto* n = native;
          native = nullptr;
          gtk_native_dialog_hide(GTK_NATIVE_DIALOG(n));
          g_object_unref(n);
        }
      };
      auto chooser = std::make_shared<Chooser>();
      chooser->answer = answer;
      chooser->native = gtk_file_chooser_native_new(nullptr, transient,
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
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
      if (owner) owner->when_destroyed([chooser]() { chooser->close(std::nullopt); });
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser->native));
    };
    return ask(std::move(show), answer, Path{});
  }

 private:
  std::shared_ptr<GtkWindowImpl> window_of(Window& window) {
    auto* impl = dynamic_cast<GtkWindowImpl*>(&window);
    return impl ? impl->shared_from_this() : nullptr;
  }

  // Shows a dialog on the GUI thread and waits for its answer: nested on the GUI thread, blocking
  // elsewhere. The wait ends with `fallback` when the loop ends first.
  template <typename T>
  T ask(std::function<void()> show, const std::shared_ptr<Answer<T>>& answer, T fallback) {
    if (core_->is_gui_thread()) {
      show();
      while (!answer->given()) gtk_main_iteration_do(TRUE);
      return answer->wait();
    }
    if (!core_->add_end_wait([answer, fallback]() { answer->give(fallback); })) return fallback;
    core_->post(std::move(show));
    return answer->wait();
  }

  static std::shared_ptr<GtkWindowImpl> build(const std::shared_ptr<Core>& core,
                                              const WindowOptions& options) {
    auto window = std::make_shared<GtkWindowImpl>(core, options);
    window->build();
    auto& windows = core->windows;
    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                 [](const std::weak_ptr<GtkWindowImpl>& w) { return w.expired(); }),
                  windows.end());
    windows.push_back(window);
    ++core->live_windows;
    return window;
  }

  std::shared_ptr<Core> core_;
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
  return std::make_unique<GtkToolkit>(options);
}

}  // namespace tarnwick::ui
