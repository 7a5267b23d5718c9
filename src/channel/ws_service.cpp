#include "channel/ws_service.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "common/text.hpp"
#include "platform/handles.hpp"
#include "platform/threads.hpp"

namespace tarnwick::channel {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A page has this long to finish TLS and the upgrade. A page is dropped only once nothing has
// moved for kStallTimeout: nothing heard from it and nothing of ours taken off the socket. A
// peer we have not heard from for half that time is pinged, so a live page that has nothing to
// say is heard from, and a vanished one is found even when no event is going out.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kStallTimeout = std::chrono::seconds(30);
constexpr auto kPingAfter = kStallTimeout / 2;
// How often the loop looks for stalled pages (the stall itself is timed on the service's clock).
constexpr auto kSweepInterval = std::chrono::seconds(1);
// Pages only listen; anything they send is discarded, so a small limit suffices.
constexpr std::size_t kMaxReadMessage = 64 * 1024;
constexpr std::size_t kMaxRequestHeader = 16 * 1024;
// A page that falls this far behind loses its oldest queued comments (only those: a comment
// burst is what fills a queue, and a lost comment matters least) and is told how many once its
// queue has room again. Events that are never shed may go on queueing up to the hard bound,
// past which the page counts as failed, so a page can never hold more memory than that.
constexpr std::size_t kMaxQueuedMessages = 4096;
constexpr std::size_t kMaxQueuedBytes = 32 * 1024 * 1024;
constexpr std::size_t kHardQueuedMessages = 4 * kMaxQueuedMessages;
constexpr std::size_t kHardQueuedBytes = 4 * kMaxQueuedBytes;
constexpr std::string_view kSheddableEvent = "danmaku_message";
// Bytes handed to the socket layer at most, beyond the queue above, and the size at which a burst
// is sent without waiting for its end.
constexpr std::size_t kMaxBufferedBytes = 256 * 1024;
constexpr std::size_t kFlushBytes = 64 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kStopTimeout = std::chrono::seconds(5);

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// Ends of a connection that are not faults: a close handshake, a peer that closed TCP, a wss peer
// that dropped TCP without close_notify, or our own cancellation.
bool is_normal_end(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof ||
         ec == ssl::error::stream_truncated || ec == net::error::operation_aborted;
}

std::string encode_envelope(const std::string& event_type, const Json& data) {
  std::string text = "{\"type\": ";
  common::append_json_string(text, event_type);
  text += ", \"data\": ";
  common::append_json_text(text, data);
  text += '}';
  return text;
}

// Lets many WebSocket frames leave in one socket write. A frame is copied into a buffer and its
// write completes at once; one flush of everything buffered is in flight at a time. While the
// session is corked (it has more messages to hand over) the buffer is flushed only once it holds
// kFlushBytes, so a burst of events costs one send per burst and page instead of one per event.
// The session stops handing frames over while `buffered()` is past its limit and resumes from
// `on_drained`.
template <class NextLayer>
class CoalescingStream {
  struct State {
    CoalescingStream* owner = nullptr;  // null once the stream is gone
    beast::flat_buffer filling;
    beast::flat_buffer flushing;
    bool in_flight = false;
    bool corked = false;
    beast::error_code error;
    std::function<void()> on_drained;
    std::function<void()> after_flush;  // a teardown waiting for the buffered frames
  };

 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit CoalescingStream(Args&&... args)
      : next_(std::forward<Args>(args)...), state_(std::make_shared<State>()) {
    state_->owner = this;
  }
  ~CoalescingStream() {
    state_->owner = nullptr;
    abandon();
  }
  CoalescingStream(const CoalescingStream&) = delete;
  CoalescingStream& operator=(const CoalescingStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  std::size_t buffered() const { return state_->filling.size() + state_->flushing.size(); }
  void set_on_drained(std::function<void()> fn) { state_->on_drained = std::move(fn); }
  // Drops the callbacks; a waiting teardown holds its session, which holds this stream.
  void abandon() {
    state_->on_drained = nullptr;
    state_->after_flush = nullptr;
  }
  void cork() { state_->corked = true; }
  void uncork() {
    state_->corked = false;
    flush();
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return net::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
        [this](auto&& h, const ConstBufferSequence& b) {
          const beast::error_code ec = state_->error;
          std::size_t n = 0;
          if (!ec) {
            n = net::buffer_size(b);
            auto& out = state_->filling;
            out.commit(net::buffer_copy(out.prepare(n), b));
            if (!state_->corked || out.size() >= kFlushBytes) flush();
          }
          net::post(next_.get_executor(), beast::bind_handler(std::move(h), ec, n));
        },
        handler, buffers);
  }

  // The closing handshake's teardown must not overtake frames still buffered (the close frame).
  template <class TeardownHandler>
  void teardown_after_flush(beast::role_type role, TeardownHandler&& handler) {
    auto run = [this, role,
                h = std::make_shared<std::decay_t<TeardownHandler>>(
                    std::forward<TeardownHandler>(handler))]() mutable {
      using beast::websocket::async_teardown;
      async_teardown(role, next_, std::move(*h));
    };
    uncork();
    if (state_->in_flight) {
      state_->after_flush = std::move(run);
    } else {
      run();
    }
  }

 private:
  void flush() {
    State& s = *state_;
    if (s.in_flight || s.filling.size() == 0) return;
    s.in_flight = true;
    std::swap(s.filling, s.flushing);
    net::async_write(next_, s.flushing.data(), [state = state_](beast::error_code ec, std::size_t) {
      state->in_flight = false;
      state->flushing.clear();
      if (ec && !state->error) state->error = ec;
      if (state->owner == nullptr) return;
      if (!ec && (!state->corked || state->filling.size() >= kFlushBytes)) state->owner->flush();
      if (state->after_flush && !state->in_flight) {
        auto run = std::move(state->after_flush);
        state->after_flush = nullptr;
        run();
      }
      if (state->on_drained) state->on_drained();
    });
  }

  NextLayer next_;
  std::shared_ptr<State> state_;
};

template <class NextLayer, class TeardownHandler>
void async_teardown(beast::role_type role, CoalescingStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
  stream.teardown_after_flush(role, std::forward<TeardownHandler>(handler));
}

class Channel;

// One event as it is queued for every page: the text is shared, and whether a page that falls
// behind may shed it is decided once.
struct Outgoing {
  std::shared_ptr<const std::string> text;
  bool sheddable = false;
};

// {"type": "events_dropped", "data": {"count": N, "types": [...]}}.
std::shared_ptr<const std::string> dropped_notice(std::size_t count,
                                                  const std::vector<std::string>& types) {
  Json data = Json::object();
  data["count"] = count;
  data["types"] = types;
  return std::make_shared<const std::string>(encode_envelope("events_dropped", data));
}

// One connected (or connecting) page. Lives on the loop thread only.
class Session {
 public:
  explicit Session(std::string id) : id_(std::move(id)) {}
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  virtual void send(const Outgoing& message) = 0;
  // Drops the page when nothing has moved for kStallTimeout, and pings a quiet one.
  virtual void check_stalled(common::Clock::time_point now) = 0;
  // Marks the session as failed (no further logging from it) and closes its socket.
  virtual void fail() = 0;
  // Forgets the session without any logging (server shutdown) and closes its socket.
  virtual void detach() = 0;

 private:
  std::string id_;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(int port, std::function<bool()> use_tls) : port_(port), use_tls_(std::move(use_tls)) {}
  virtual ~Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void set_tls_context_provider(TlsContextProvider provider) {
    std::lock_guard lock(mutex_);
    provider_ = std::move(provider);
  }

  void set_allowed_origins(std::vector<std::string> origins) {
    for (auto& origin : origins) origin = common::ascii_lower(origin);
    std::lock_guard lock(mutex_);
    allowed_origins_ = std::move(origins);
  }

  void set_clock(const common::Clock& clock) { clock_.store(&clock, std::memory_order_release); }
  const common::Clock& clock() const { return *clock_.load(std::memory_order_acquire); }

  void start();
  void broadcast(const std::string& event_type, const Json& data);
  void broadcast_text(const std::string& event_type, std::string_view data_json);
  void shutdown();

  std::size_t client_count() const { return client_count_.load(std::memory_order_acquire); }
  std::size_t dropped_client_count() const {
    return dropped_count_.load(std::memory_order_relaxed);
  }
  int listening_port() const { return bound_port_.load(std::memory_order_acquire); }

  bool wait_until_ready(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] {
      return readiness_ == Readiness::kListening || readiness_ == Readiness::kFailed;
    });
    return readiness_ == Readiness::kListening;
  }

  // Loop-thread hooks for the sessions.
  bool origin_allowed(std::string_view origin) const {
    const std::string wanted = common::ascii_lower(origin);
    std::lock_guard lock(mutex_);
    return std::find(allowed_origins_.begin(), allowed_origins_.end(), wanted) !=
           allowed_origins_.end();
  }
  void on_open(const std::shared_ptr<Session>& session);
  void on_closed(Session& session);
  void on_send_failed(Session& session, const std::string& error);

 private:
  enum class Readiness { kIdle, kStarting, kListening, kFailed };

  void run_thread();
  void start_server();
  void listen_on(const tcp::endpoint& endpoint);
  void accept_next(tcp::acceptor& acceptor);
  void on_accepted(tcp::socket socket);
  // Encodes only when a client listens.
  template <class Encode>
  void send_event(const std::string& event_type, Encode encode);
  void send_all(const Outgoing& message);
  void sweep_next();
  bool remove(Session& session);
  void publish_count();
  void teardown();

  const int port_;
  const std::function<bool()> use_tls_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  TlsContextProvider provider_;
  std::vector<std::string> allowed_origins_;
  bool thread_alive_ = false;
  bool stopping_ = false;
  Readiness readiness_ = Readiness::kIdle;

  std::atomic<std::size_t> client_count_{0};
  // Clients removed because a send to them failed.
  std::atomic<std::size_t> dropped_count_{0};
  std::atomic<int> bound_port_{0};
  std::atomic<const common::Clock*> clock_{&common::real_clock()};

  // Loop-thread state. Declared so that everything holding sockets is destroyed before the
  // io_context, and the TLS context after it.
  std::unique_ptr<ssl::context> tls_;
  net::io_context ioc_{1};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::unique_ptr<net::steady_timer> sweep_timer_;
  std::vector<std::shared_ptr<Session>> clients_;
  std::vector<std::shared_ptr<Session>> snapshot_;
};

template <bool kTls>
class WsSession final : public Session, public std::enable_shared_from_this<WsSession<kTls>> {
  using Transport = std::conditional_t<kTls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;
  using Stream = CoalescingStream<Transport>;

 public:
  WsSession(Channel& channel, tcp::socket&& socket, std::string id) requires(!kTls)
      : Session(std::move(id)), channel_(channel), ws_(std::move(socket)) {}

  WsSession(Channel& channel, tcp::socket&& socket, ssl::context& context,
            std::string id) requires(kTls)
      : Session(std::move(id)), channel_(channel), ws_(std::move(socket), context) {}

  void run() {
    // One deadline covers the TLS handshake, the upgrade request and a refusal.
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    if constexpr (kTls) {
      transport().async_handshake(
          ssl::stream_base::server,
          beast::bind_front_handler(&WsSession::on_tls_handshake, this->shared_from_this()));
    } else {
      read_request();
    }
  }

  void send(const Outgoing& message) override {
    if (failed_ || closed_) return;
    const std::size_t size = message.text->size();
    if (over_bound(size, kMaxQueuedMessages, kMaxQueuedBytes)) {
      shed_oldest(size);
      if (message.sheddable && over_bound(size, kMaxQueuedMessages, kMaxQueuedBytes)) {
        // No older comment is left to make room: this one is the oldest.
        ++shed_count_;
        return;
      }
      if (!queue_.empty() && over_bound(size, kHardQueuedMessages, kHardQueuedBytes)) {
        channel_.on_send_failed(*this, "发送队列已满（" + std::to_string(queue_.size()) +
                                           " 条消息，" + std::to_string(queued_bytes_) + " 字节）");
        return;
      }
    }
    enqueue(message);
  }

  void check_stalled(common::Clock::time_point now) override {
    if (failed_ || closed_) return;
    if (now - last_moved_ >= kStallTimeout) {
      channel_.on_send_failed(
          *this, "页面 " + std::to_string(kStallTimeout.count()) + " 秒内未读取任何数据");
      return;
    }
    // One ping per silence, and never a second while one is still being written.
    if (!ping_outstanding_ && !ping_in_flight_ && now - last_heard_ >= kPingAfter) {
      ping_outstanding_ = true;
      ping_in_flight_ = true;
      ws_.async_ping({}, [self = this->shared_from_this()](beast::error_code) {
        self->ping_in_flight_ = false;
      });
    }
  }

  void fail() override {
    failed_ = true;
    close_socket();
  }

  void detach() override {
    closed_ = true;
    ws_.next_layer().abandon();
    close_socket();
  }

 private:
  void on_tls_handshake(beast::error_code ec) {
    if (ec) return fail_handshake("TLS", ec);
    read_request();
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     beast::bind_front_handler(&WsSession::on_request, this->shared_from_this()));
  }

  void on_request(beast::error_code ec, std::size_t) {
    if (ec) return fail_handshake("HTTP", ec);
    const auto& request = parser_->get();
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() && !channel_.origin_allowed(origin->value())) {
      spdlog::warn("拒绝 WebSocket 握手：Origin {} 不在允许列表中 ({})",
                   std::string(origin->value()), id());
      return refuse(request.version());
    }
    beast::get_lowest_layer(ws_).expires_never();
    // The stall rule replaces an idle time-out: a page that reads but has nothing to say must
    // not be dropped for its silence.
    ws_.set_option(
        websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxReadMessage);
    ws_.async_accept(request,
                     beast::bind_front_handler(&WsSession::on_accept, this->shared_from_this()));
  }

  void refuse(unsigned version) {
    auto response =
        std::make_shared<http::response<http::string_body>>(http::status::forbidden, version);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Origin not allowed\n";
    response->keep_alive(false);
    response->prepare_payload();
    // Straight to the transport: the socket closes as soon as this write is done.
    http::async_write(transport(), *response,
                      [self = this->shared_from_this(), response](beast::error_code, std::size_t) {
                        self->close_socket();
                      });
  }

  void fail_handshake(const char* stage, const beast::error_code& ec) {
    spdlog::debug("WebSocket 握手失败 ({}, {}): {}", id(), stage, ec.message());
    close_socket();
  }

  void on_accept(beast::error_code ec) {
    parser_.reset();
    buffer_.clear();
    if (ec) return fail_handshake("WebSocket", ec);
    if (closed_) return;
    heard();
    ws_.next_layer().set_on_drained([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->on_drained();
    });
    // Pings and pongs count as hearing from the page.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    channel_.on_open(this->shared_from_this());
    read_next();
  }

  // Pages only listen; whatever they send is read to keep the connection (and its pings and
  // close handshake) going, and then dropped.
  void read_next() {
    ws_.async_read(buffer_,
                   beast::bind_front_handler(&WsSession::on_read, this->shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (!ec) {
      heard();
      buffer_.clear();
      return read_next();
    }
    if (closed_) return;
    closed_ = true;
    if (!failed_ && !is_normal_end(ec)) spdlog::warn("WebSocket 连接异常: {}", ec.message());
    channel_.on_closed(*this);
    close_socket();
  }

  // One message in flight; the rest wait in queue_ (bounded), and all of it waits while the
  // socket layer holds more than kMaxBufferedBytes.
  void write_next() {
    if (queue_.empty()) return;
    if (ws_.next_layer().buffered() >= kMaxBufferedBytes) {
      waiting_for_drain_ = true;
      ws_.next_layer().uncork();
      return;
    }
    writing_ = true;
    // A lone message leaves at once; a backlog is gathered into few large sends.
    if (queue_.size() > 1) {
      ws_.next_layer().cork();
    } else {
      ws_.next_layer().uncork();
    }
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front().text),
                    beast::bind_front_handler(&WsSession::on_write, this->shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    if (failed_ || closed_) return;
    if (ec) return channel_.on_send_failed(*this, ec.message());
    queued_bytes_ -= queue_.front().text->size();
    if (queue_.front().sheddable) --queued_sheddable_;
    queue_.pop_front();
    notify_shed();
    if (queue_.empty()) {
      ws_.next_layer().uncork();
    } else {
      write_next();
    }
  }

  void on_drained() {
    // A flush that completed means the page (or its socket) took our bytes.
    last_moved_ = channel_.clock().now();
    if (!waiting_for_drain_ || failed_ || closed_) return;
    if (ws_.next_layer().buffered() >= kMaxBufferedBytes) return;
    waiting_for_drain_ = false;
    write_next();
  }

  void close_socket() { beast::get_lowest_layer(ws_).close(); }

  void heard() {
    last_heard_ = channel_.clock().now();
    last_moved_ = last_heard_;
    ping_outstanding_ = false;
  }

  bool over_bound(std::size_t incoming, std::size_t messages, std::size_t bytes) const {
    return queue_.size() >= messages || queued_bytes_ + incoming > bytes;
  }

  void enqueue(const Outgoing& message) {
    queued_bytes_ += message.text->size();
    if (message.sheddable) ++queued_sheddable_;
    queue_.push_back(message);
    if (!writing_ && !waiting_for_drain_) write_next();
  }

  // Sheds queued comments, oldest first, until `incoming` fits under the bound. The message in
  // flight (the front while writing) is the stream's and stays.
  void shed_oldest(std::size_t incoming) {
    auto it = queue_.begin();
    if (writing_ && it != queue_.end()) ++it;
    while (queued_sheddable_ > 0 && over_bound(incoming, kMaxQueuedMessages, kMaxQueuedBytes)) {
      while (it != queue_.end() && !it->sheddable) ++it;
      if (it == queue_.end()) break;
      queued_bytes_ -= it->text->size();
      --queued_sheddable_;
      ++shed_count_;
      it = queue_.erase(it);
    }
  }

  // Once the queue has room again, the page learns how many events it lost.
  void notify_shed() {
    if (shed_count_ == 0 || queue_.size() > kMaxQueuedMessages / 2 ||
        queued_bytes_ > kMaxQueuedBytes / 2) {
      return;
    }
    spdlog::warn("WebSocket 页面 {} 读取过慢，已丢弃 {} 条 {} 事件", id(), shed_count_,
                 kSheddableEvent);
    auto notice = dropped_notice(shed_count_, {std::string(kSheddableEvent)});
    shed_count_ = 0;
    // Queued only: the caller goes on writing.
    queued_bytes_ += notice->size();
    queue_.push_back(Outgoing{std::move(notice), false});
  }

  Transport& transport() { return ws_.next_layer().next_layer(); }

  Channel& channel_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_sheddable_ = 0;
  // Shed since the page was last told.
  std::size_t shed_count_ = 0;
  common::Clock::time_point last_heard_ = channel_.clock().now();
  common::Clock::time_point last_moved_ = last_heard_;
  bool ping_outstanding_ = false;
  bool ping_in_flight_ = false;
  bool writing_ = false;
  bool waiting_for_drain_ = false;
  bool failed_ = false;
  bool closed_ = false;
};

void Channel::start() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (thread_alive_) {
      spdlog::info("WebSocket 服务器已在运行，忽略重复启动");
      return;
    }
    thread_alive_ = true;
    readiness_ = Readiness::kStarting;
  }
  try {
    common::spawn("ws-server", [self = shared_from_this()] { self->run_thread(); });
  } catch (const std::exception& e) {
    spdlog::error("❌ WebSocket 服务器启动失败: {}", e.what());
    std::lock_guard lock(mutex_);
    thread_alive_ = false;
    readiness_ = Readiness::kFailed;
    cv_.notify_all();
    return;
  }
  spdlog::info("WebSocket 服务器线程已启动");
}

void Channel::run_thread() {
  // Every event passes through this loop on its way to the pages.
  platform::prefer_prompt_wakeups();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      thread_alive_ = false;
      cv_.notify_all();
      return;
    }
    ioc_.restart();
  }
  bool listening = false;
  try {
    start_server();
    listening = true;
  } catch (const std::exception& e) {
    spdlog::error("❌ WebSocket 服务器启动失败: {}", e.what());
    acceptors_.clear();
  }
  {
    std::lock_guard lock(mutex_);
    readiness_ = listening ? Readiness::kListening : Readiness::kFailed;
    cv_.notify_all();
  }
  while (listening) {
    try {
      ioc_.run();
      break;
    } catch (const std::exception& e) {
      spdlog::error("WebSocket 服务器事件循环异常: {}", e.what());
    }
  }
  teardown();
  std::lock_guard lock(mutex_);
  thread_alive_ = false;
  cv_.notify_all();
}

void Channel::start_server() {
  const char* env_mode = std::getenv("DESKTOP_FRONTEND_MODE");
  const std::string mode = env_mode != nullptr && *env_mode != '\0' ? env_mode : "remote";
  const bool tls = use_tls_ && use_tls_();
  if (tls) {
    TlsContextProvider provider;
    {
      std::lock_guard lock(mutex_);
      provider = provider_;
    }
    SSL_CTX* native = provider ? provider() : nullptr;
    if (native == nullptr) {
      throw std::runtime_error("远端 https 前端模式要求本地 wss 证书链，但 TLS 上下文创建失败");
    }
    tls_ = std::make_unique<ssl::context>(native);
    spdlog::info("使用 wss:// 协议（远端 https 前端）");
  } else {
    tls_.reset();
    spdlog::info("{} 前端模式使用 ws:// 协议", mode);
  }

  // Loopback only: the page runs on this machine, and nothing else may reach the channel.
  listen_on(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port_)));
  const auto bound = acceptors_.front()->local_endpoint().port();
  try {
    listen_on(tcp::endpoint(net::ip::address_v6::loopback(), bound));
  } catch (const std::exception& e) {
    spdlog::debug("WebSocket 服务器不监听 [::1]:{}: {}", bound, e.what());
  }
  for (auto& acceptor : acceptors_) accept_next(*acceptor);
  sweep_timer_ = std::make_unique<net::steady_timer>(ioc_);
  sweep_next();
  bound_port_.store(bound, std::memory_order_release);
  spdlog::info("🚀 WebSocket 服务器已启动: {}://localhost:{}", tls ? "wss" : "ws", bound);
}

void Channel::listen_on(const tcp::endpoint& endpoint) {
  auto acceptor = std::make_unique<tcp::acceptor>(ioc_);
  beast::error_code ec;
  const auto check = [&](const char* what) {
    if (ec) {
      throw std::runtime_error(std::string(what) + " " + endpoint_text(endpoint) + ": " +
                               ec.message());
    }
  };
  acceptor->open(endpoint.protocol(), ec);
  check("无法打开套接字");
  platform::keep_from_children(static_cast<std::intptr_t>(acceptor->native_handle()));
  acceptor->set_option(net::socket_base::reuse_address(true), ec);
  check("无法设置套接字选项");
  if (endpoint.address().is_v6()) {
    acceptor->set_option(net::ip::v6_only(true), ec);
    check("无法设置套接字选项");
  }
  acceptor->bind(endpoint, ec);
  check("无法绑定");
  acceptor->listen(net::socket_base::max_listen_connections, ec);
  check("无法监听");
  acceptors_.push_back(std::move(acceptor));
}

void Channel::accept_next(tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Typically out of descriptors: wait a little instead of spinning on the error.
      spdlog::warn("WebSocket 接受连接失败: {}", ec.message());
      auto timer = std::make_shared<net::steady_timer>(ioc_, kAcceptRetryDelay);
      timer->async_wait([this, &acceptor, timer](beast::error_code wait_ec) {
        if (!wait_ec) accept_next(acceptor);
      });
      return;
    }
    on_accepted(std::move(socket));
    accept_next(acceptor);
  });
}

void Channel::on_accepted(tcp::socket socket) {
  platform::keep_from_children(static_cast<std::intptr_t>(socket.native_handle()));
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  std::string id = endpoint_text(remote);
  if (tls_) {
    std::make_shared<WsSession<true>>(*this, std::move(socket), *tls_, std::move(id))->run();
  } else {
    std::make_shared<WsSession<false>>(*this, std::move(socket), std::move(id))->run();
  }
}

// The count is published after the log line, so whoever sees the new count also finds the line.
void Channel::publish_count() { client_count_.store(clients_.size(), std::memory_order_release); }

void Channel::on_open(const std::shared_ptr<Session>& session) {
  clients_.push_back(session);
  spdlog::info("✅ WebSocket 客户端已连接: {} (总连接数: {})", session->id(), clients_.size());
  publish_count();
}

void Channel::on_closed(Session& session) {
  remove(session);
  spdlog::info("❌ WebSocket 客户端已断开: {} (剩余连接数: {})", session.id(), clients_.size());
  publish_count();
}

void Channel::on_send_failed(Session& session, const std::string& error) {
  spdlog::warn("WebSocket 发送失败: {}", error);
  if (remove(session)) {
    dropped_count_.fetch_add(1, std::memory_order_relaxed);
    spdlog::warn("已移除失败的 WebSocket 客户端，剩余客户端数: {}", clients_.size());
    publish_count();
  }
  session.fail();
}

bool Channel::remove(Session& session) {
  const auto it = std::find_if(clients_.begin(), clients_.end(),
                               [&](const auto& client) { return client.get() == &session; });
  if (it == clients_.end()) return false;
  clients_.erase(it);
  return true;
}

void Channel::sweep_next() {
  sweep_timer_->expires_after(kSweepInterval);
  sweep_timer_->async_wait([this](beast::error_code ec) {
    if (ec) return;
    const auto now = clock().now();
    // A stalled page leaves clients_ while we go through it.
    snapshot_.assign(clients_.begin(), clients_.end());
    for (const auto& client : snapshot_) client->check_stalled(now);
    snapshot_.clear();
    sweep_next();
  });
}

void Channel::broadcast(const std::string& event_type, const Json& data) {
  send_event(event_type, [&] { return encode_envelope(event_type, data); });
}

void Channel::broadcast_text(const std::string& event_type, std::string_view data_json) {
  send_event(event_type, [&] { return event_envelope(event_type, data_json); });
}

template <class Encode>
void Channel::send_event(const std::string& event_type, Encode encode) {
  const bool important = event_type == "transcript_update" || event_type == "transcript_pending";
  const std::size_t clients = client_count_.load(std::memory_order_acquire);
  if (clients == 0) {
    if (important) spdlog::warn("WebSocket 广播跳过：当前没有客户端连接，event={}", event_type);
    return;
  }
  Outgoing message{std::make_shared<const std::string>(encode()), event_type == kSheddableEvent};
  if (important) spdlog::info("WebSocket 广播: event={}, clients={}", event_type, clients);
  // The loop lives as long as this object, and handlers only run on it, so `this` is safe.
  net::post(ioc_, [this, message = std::move(message)] { send_all(message); });
}

void Channel::send_all(const Outgoing& message) {
  if (clients_.empty()) return;
  // A failing send removes its client from clients_ while we iterate.
  snapshot_.assign(clients_.begin(), clients_.end());
  for (const auto& client : snapshot_) client->send(message);
  snapshot_.clear();
}

void Channel::teardown() {
  for (const auto& client : clients_) client->detach();
  clients_.clear();
  client_count_.store(0, std::memory_order_release);
  for (auto& acceptor : acceptors_) {
    beast::error_code ec;
    acceptor->close(ec);
  }
  acceptors_.clear();
  sweep_timer_.reset();
  bound_port_.store(0, std::memory_order_release);
}

void Channel::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ioc_.stop();
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, kStopTimeout, [&] { return !thread_alive_; })) {
    // The thread keeps its own reference, so it can still finish safely later.
    spdlog::warn("WebSocket 服务器线程未在 {} 秒内结束", kStopTimeout.count());
  }
}

}  // namespace

struct WSService::Impl : Channel {
  using Channel::Channel;
};

WSService::WSService(int port, std::function<bool()> use_tls)
    : impl_(std::make_shared<Impl>(port, std::move(use_tls))) {}

WSService::~WSService() { impl_->shutdown(); }

void WSService::set_tls_context_provider(TlsContextProvider provider) {
  impl_->set_tls_context_provider(std::move(provider));
}

void WSService::set_allowed_origins(std::vector<std::string> origins) {
  impl_->set_allowed_origins(std::move(origins));
}

void WSService::set_clock(const common::Clock& clock) { impl_->set_clock(clock); }

void WSService::start() { impl_->start(); }

void WSService::broadcast(const std::string& event_type, const Json& data) {
  impl_->broadcast(event_type, data);
}

void WSService::broadcast_text(const std::string& event_type, std::string_view data_json) {
  impl_->broadcast_text(event_type, data_json);
}

std::string event_envelope(const std::string& event_type, std::string_view data_json) {
  static constexpr std::string_view kData = ", \"data\": ";
  std::string text;
  text.reserve(event_type.size() + data_json.size() + 32);
  text = "{\"type\": ";
  common::append_json_string(text, event_type);
  text += kData;
  text += data_json;
  text += '}';
  return text;
}

std::size_t WSService::client_count() const { return impl_->client_count(); }

std::size_t WSService::dropped_client_count() const { return impl_->dropped_client_count(); }

int WSService::listening_port() const { return impl_->listening_port(); }

bool WSService::wait_until_ready(std::chrono::milliseconds timeout) const {
  return impl_->wait_until_ready(timeout);
}

}  // namespace tarnwick::channel
