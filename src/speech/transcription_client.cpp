#include "speech/transcription_client.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/loop_timer.hpp"
#include "platform/threads.hpp"
#include "speech/audio_conversion.hpp"

namespace tarnwick::speech {

namespace net = boost::asio;
using Duration = common::Clock::duration;

namespace {

bool is_stop_reason(const std::string& reason) {
  return reason == STOP_REASON_PAUSE || reason == STOP_REASON_STOP ||
         reason == STOP_REASON_RECONNECT || reason == STOP_REASON_REMOTE_CLOSE;
}

bool calls_for_end_of_stream(const std::optional<std::string>& reason) {
  return reason && (*reason == STOP_REASON_PAUSE || *reason == STOP_REASON_STOP ||
                    *reason == STOP_REASON_RECONNECT);
}

}  // namespace

// Everything the reader thread and other threads share with the run. Held by shared_ptr so a
// reader stuck in a read outlives the client safely.
struct VolcengineTranscriptionClient::Impl : std::enable_shared_from_this<Impl> {
  struct Run;

  std::string api_key;
  std::string url;
  TranscriptionCallback callback;
  std::optional<int> device_index;
  const common::Clock* clock;
  std::shared_ptr<AudioProbe> probe;

  // The stream and the audio library instance: one object in two roles, released in two steps.
  mutable std::mutex source_mutex;
  std::shared_ptr<AudioSource> stream;
  std::shared_ptr<AudioSource> audio;
  std::string open_error;
  int channels = 1;
  int rate = DEFAULT_SAMPLE_RATE;

  std::atomic<bool> recording{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stream_closed{false};
  std::atomic<bool> source_finished{false};
  common::StopSignal reader_stop;
  common::StopSignal stop_requested;  // never cleared
  common::StopSignal shutdown_complete;

  mutable std::mutex reason_mutex;
  std::optional<std::string> stop_reason;

  AudioBlockQueue queue{AUDIO_QUEUE_CAPACITY};
  std::mutex close_lock;

  // The reader thread of the current run: set when it has ended.
  std::mutex reader_mutex;
  std::shared_ptr<common::StopSignal> reader_exited;

  // The run's event loop, while it exists. `run` is touched only on the loop's own thread.
  std::mutex loop_mutex;
  net::io_context* loop = nullptr;
  Run* run = nullptr;

  // What other threads may ask about the run's session.
  std::atomic<bool> session_present{false};
  std::atomic<bool> session_running{false};
  std::atomic<bool> session_open{false};

  const common::Clock& the_clock() const { return clock ? *clock : common::real_clock(); }

  // Schedules `fn` on the run's loop; false when no loop exists.
  bool post_to_loop(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(loop_mutex);
    if (loop == nullptr) return false;
    net::post(*loop, std::move(fn));
    return true;
  }

  void wake_sender() {
    post_to_loop([self = shared_from_this()] {
      if (self->run != nullptr) self->sender_pump();
    });
  }

  std::optional<std::string> reason() const {
    std::lock_guard<std::mutex> lock(reason_mutex);
    return stop_reason;
  }

  void request_stop(std::string reason);
  void complete_stop_waiter();
  void process_microphone();
  void shutdown_sequence();
  void shutdown_audio_resources();
  void start_audio_reader();
  void reader_main(std::shared_ptr<common::StopSignal> exited);
  void sender_pump();
  bool should_suppress(const std::string& message, bool connection_closing) const;
  bool expected_from_any_thread(const std::string& message, bool connection_closing) const;
};

// The state of one run, on the loop's thread only.
struct VolcengineTranscriptionClient::Impl::Run {
  explicit Run(Impl& owner) : impl(owner) {}

  Impl& impl;
  net::io_context loop;
  std::unique_ptr<VolcengineAsrClient> session;  // destroyed before the loop

  bool stop_waiter = false;  // exists
  bool stop_waiter_done = false;
  std::string stop_waiter_reason;

  bool recv_started = false;
  bool recv_done = false;

  bool sender_started = false;
  bool sender_done = false;
  bool sender_cancelled = false;
  bool sender_busy = false;
  std::optional<TranscriptionError> sender_error;
  std::string pcm;  // conversion buffer, reused

  // The file's end-of-stream frame has been handed to the session; its completion may still be
  // on its way.
  bool file_eos_in_flight = false;
  // The file has been sent whole, with its end-of-stream frame.
  bool file_done = false;
  bool eos_sent = false;

  std::optional<TranscriptionError> error;

  // Runs the loop until `done()` holds; with a limit, at most that long on the client's clock.
  // False when the limit ran out first.
  bool run_until(const std::function<bool()>& done, std::optional<Duration> limit = {}) {
    if (done()) return true;
    // The limit is a timer on this very loop, so each bounded wait costs no thread.
    bool expired = false;
    std::optional<common::LoopTimer> deadline;
    if (limit) {
      deadline.emplace(loop, impl.the_clock());
      deadline->start(*limit, [&expired] { expired = true; });
    }
    while (!done()) {
      if (expired) return false;
      loop.run_one();
    }
    return true;
  }

  // Starts an operation of the session and runs the loop until it completes, a stop is
  // requested (when `stoppable`) or the limit runs out. nullopt: it has not completed.
  std::optional<AsrError> run_operation(
      const std::function<void(VolcengineAsrClient::Completion)>& start, bool stoppable,
      std::optional<Duration> limit) {
    auto result = std::make_shared<std::optional<AsrError>>();
    start([result](const AsrError& e) { *result = e; });
    run_until([&] { return result->has_value() || (stoppable && impl.stop_requested.is_set()); },
              limit);
    return *result;
  }

  void finish_sender(std::optional<TranscriptionError> failure) {
    sender_done = true;
    sender_busy = false;
    sender_error = std::move(failure);
  }
};

std::string VolcengineTranscriptionClient::default_url() {
  // Appended piece by piece: GCC 12 misreads the inlined temporaries of a + chain here
  // (-Wstringop-overread on a string it thinks is 16 bytes).
  std::string url = "wss://";
  url.append(TARNWICK_ASR_HOST);
  url.append("/api/v3/sauc/bigmodel_async");
  return url;
}

// ---- stop requests ----

void VolcengineTranscriptionClient::Impl::request_stop(std::string reason) {
  if (reason.empty()) reason = STOP_REASON_STOP;
  {
    std::lock_guard<std::mutex> lock(reason_mutex);
    if (reason == STOP_REASON_REMOTE_CLOSE) {
      if (!stop_reason) stop_reason = reason;
    } else if (!stop_reason || *stop_reason == STOP_REASON_REMOTE_CLOSE) {
      stop_reason = reason;
    }
  }
  stopping = true;
  recording = false;
  reader_stop.set();
  stop_requested.set();
  // Without a loop there is no waiter to complete: the next run sees the request itself.
  post_to_loop([self = shared_from_this()] {
    if (self->run == nullptr) return;
    self->complete_stop_waiter();
    self->sender_pump();
  });
}

void VolcengineTranscriptionClient::Impl::complete_stop_waiter() {
  if (run == nullptr || !run->stop_waiter || run->stop_waiter_done) return;
  run->stop_waiter_done = true;
  run->stop_waiter_reason = reason().value_or(STOP_REASON_STOP);
}

// ---- suppression ----

bool VolcengineTranscriptionClient::Impl::should_suppress(const std::string& message,
                                                          bool connection_closing) const {
  if (!connection_closing && !is_connection_closing_message(message)) return false;
  if (stop_requested.is_set()) return true;
  const auto recorded = reason();
  if (recorded && is_stop_reason(*recorded)) return true;
  if (!recording) return true;
  const VolcengineAsrClient* session = run != nullptr ? run->session.get() : nullptr;
  if (session == nullptr) return true;
  return !session->is_running() || !session->has_connection() || !session->is_connection_open();
}

bool VolcengineTranscriptionClient::Impl::expected_from_any_thread(const std::string& message,
                                                                   bool connection_closing) const {
  if (!connection_closing && !is_connection_closing_message(message)) return false;
  if (stop_requested.is_set()) return true;
  const auto recorded = reason();
  if (recorded && is_stop_reason(*recorded)) return true;
  if (!recording) return true;
  return !session_present || !session_running || !session_open;
}

// ---- reader thread ----

void VolcengineTranscriptionClient::Impl::start_audio_reader() {
  std::lock_guard<std::mutex> lock(reader_mutex);
  if (reader_exited && !reader_exited->is_set()) return;
  auto exited = std::make_shared<common::StopSignal>();
  reader_exited = exited;
  const std::string name =
      "VolcengineAudioReader-" + (device_index ? std::to_string(*device_index) : "default");
  common::spawn(name, [self = shared_from_this(), exited] { self->reader_main(exited); });
}

void VolcengineTranscriptionClient::Impl::reader_main(std::shared_ptr<common::StopSignal> exited) {
  // Reads stay on this thread: a blocking read must never meet the stream's close elsewhere.
  // The meter reads each block where it lies, before the block moves on to the queue.
  std::optional<LevelMeter> meter;
  if (probe && probe->on_level) meter.emplace(probe->on_level);
  // Each block is passed on to the sender as soon as the device gives it.
  platform::prefer_prompt_wakeups();
  while (!reader_stop.is_set() && !stopping) {
    std::shared_ptr<AudioSource> source;
    {
      std::lock_guard<std::mutex> lock(source_mutex);
      source = stream;
    }
    if (!source) break;
    try {
      std::optional<std::string> block = source->read(CHUNK_SIZE, reader_stop);
      if (!block) {
        source_finished = true;
        break;
      }
      if (block->empty()) continue;
      if (meter) meter->on_block(*block, the_clock().now());
      if (source->live()) {
        queue.push_evicting(std::move(*block));
      } else if (!queue.push_waiting(std::move(*block), reader_stop)) {
        break;
      }
      wake_sender();
    } catch (const std::exception& e) {
      if (!stopping) spdlog::error("Audio reader thread failed: {}", e.what());
      // A file that cannot be decoded further ends where it broke, so its run still finishes;
      // a device keeps the session open until someone stops it.
      if (!source->live()) source_finished = true;
      break;
    }
  }
  exited->set();
  wake_sender();
}

// ---- sender ----

void VolcengineTranscriptionClient::Impl::sender_pump() {
  Run& r = *run;
  if (!r.sender_started || r.sender_done || r.sender_busy) return;
  VolcengineAsrClient& session = *r.session;
  const auto must_stop = [&] {
    return stopping || stop_requested.is_set() || !recording || !session.is_running() ||
           !session.has_connection() || !session.is_connection_open();
  };
  if (!session.is_running() || !recording || stopping) {
    r.finish_sender(std::nullopt);
    return;
  }

  const bool finished = source_finished;  // read before the queue: see reader_main's order
  std::optional<std::string> block = queue.try_pop();
  if (!block) {
    if (stopping || stop_requested.is_set()) {
      r.finish_sender(std::nullopt);
      return;
    }
    if (!finished) return;  // woken again by the next block or a stop
    if (must_stop()) {
      r.finish_sender(std::nullopt);
      return;
    }
    // The file is done: its end-of-stream frame goes out now, while results still count.
    r.sender_busy = true;
    r.file_eos_in_flight = true;
    session.async_send_audio_data(
        std::string(), true, [self = shared_from_this()](const AsrError& e) {
          if (self->run == nullptr || self->run->sender_done) return;
          Run& run = *self->run;
          run.sender_busy = false;
          if (e) {
            if (self->should_suppress(e.message(), e.is_connection_closing())) {
              run.finish_sender(std::nullopt);
            } else {
              run.finish_sender(TranscriptionError(e.message(), e.is_connection_closing()));
            }
            return;
          }
          run.eos_sent = true;
          run.file_done = true;
          spdlog::info("EOS frame sent");
          run.finish_sender(std::nullopt);
        });
    return;
  }
  if (must_stop()) {
    r.finish_sender(std::nullopt);
    return;
  }

  try {
    convert_to_service_pcm(*block, channels, rate, r.pcm);
  } catch (const std::exception& e) {
    r.finish_sender(TranscriptionError(e.what()));
    return;
  }
  r.sender_busy = true;
  session.async_send_audio_data(r.pcm, false, [self = shared_from_this()](const AsrError& e) {
    if (self->run == nullptr || self->run->sender_done) return;  // cancelled meanwhile
    Run& run = *self->run;
    run.sender_busy = false;
    if (e) {
      if (self->should_suppress(e.message(), e.is_connection_closing())) {
        spdlog::info("Audio sender exiting on benign connection close: {}", e.message());
        if (!self->reason()) self->request_stop(STOP_REASON_REMOTE_CLOSE);
        run.finish_sender(std::nullopt);
      } else {
        run.finish_sender(TranscriptionError(e.message(), e.is_connection_closing()));
      }
      return;
    }
    if (self->probe) self->probe->frames_sent.fetch_add(1, std::memory_order_relaxed);
    self->sender_pump();
  });
}

// ---- the run ----

void VolcengineTranscriptionClient::Impl::process_microphone() {
  spdlog::info("🎙️ 开始音频转录会话: {}", url);
  shutdown_complete.reset();
  stream_closed = false;
  queue.clear();

  Run r(*this);
  {
    std::lock_guard<std::mutex> lock(loop_mutex);
    loop = &r.loop;
    run = &r;
  }
  auto work = net::make_work_guard(r.loop);
  const auto leave_loop = [&] {
    std::lock_guard<std::mutex> lock(loop_mutex);
    loop = nullptr;
    run = nullptr;
  };

  if (stop_requested.is_set()) {
    spdlog::info(
        "Stop was requested before microphone startup completed, skipping websocket session");
    stopping = true;
    recording = false;
    reader_stop.set();
    shutdown_audio_resources();
    shutdown_complete.set();
    leave_loop();
    return;
  }

  stopping = false;
  {
    std::lock_guard<std::mutex> lock(reason_mutex);
    stop_reason.reset();
  }
  reader_stop.reset();
  source_finished = false;

  bool has_source;
  {
    std::lock_guard<std::mutex> lock(source_mutex);
    has_source = stream != nullptr;
  }
  if (!has_source) {
    // Nothing to shut down, but whoever waits for the shutdown must not wait in vain.
    shutdown_audio_resources();
    shutdown_complete.set();
    leave_loop();
    throw TranscriptionError("Failed to initialize audio stream");
  }

  try {
    r.session =
        std::make_unique<VolcengineAsrClient>(r.loop, url, VolcengineConfig{api_key}, callback);
    session_present = true;
    r.stop_waiter = true;
    if (stop_requested.is_set()) {
      r.stop_waiter_done = true;
      r.stop_waiter_reason = reason().value_or(STOP_REASON_STOP);
    }

    // A stop during the set-up abandons the connection: there is nothing to finish yet.
    auto connected = r.run_operation(
        [&](VolcengineAsrClient::Completion done) {
          r.session->async_create_connection(std::move(done));
        },
        true, std::nullopt);
    if (!connected) {
      r.session->abort();
    } else if (*connected) {
      throw TranscriptionError(connected->message(), connected->is_connection_closing());
    } else {
      session_open = true;
      auto replied = r.run_operation(
          [&](VolcengineAsrClient::Completion done) {
            r.session->async_send_full_client_request(std::move(done));
          },
          true, FULL_REQUEST_WAIT);
      if (!replied) {
        r.session->abort();
        session_open = false;
        if (!stop_requested.is_set()) {
          throw TranscriptionError("Failed to send full client request: timed out");
        }
      } else if (*replied) {
        throw TranscriptionError(replied->message(), replied->is_connection_closing());
      }
    }

    if (connected && !*connected && !stop_requested.is_set()) {
      r.recv_started = true;
      r.session->async_recv_messages([self = shared_from_this()] {
        if (self->run == nullptr) return;
        self->run->recv_done = true;
        self->session_open = false;
      });
      r.session->set_running(true);
      session_running = true;
      recording = !stop_requested.is_set();
      start_audio_reader();
      r.sender_started = true;
      wake_sender();

      r.run_until([&] { return r.recv_done || r.sender_done || r.stop_waiter_done; });
      // The service answers the file's end-of-stream frame by ending the session, and its answer
      // can be handled before the frame's own send completion: the file has still been sent
      // whole, which the completion confirms.
      if (r.recv_done && r.file_eos_in_flight && !r.sender_done && !stop_requested.is_set()) {
        r.run_until([&] { return r.sender_done || stop_requested.is_set(); }, SENDER_STOP_WAIT);
      }
      // A stop's wake-up can be queued behind what woke the run first (the sender or the receive
      // loop ending because of that very stop): the stop is what ends the run all the same.
      if (stop_requested.is_set()) complete_stop_waiter();

      if (r.stop_waiter_done && stop_requested.is_set()) {
        spdlog::info("Audio stop requested, entering coordinated shutdown: reason={}",
                     r.stop_waiter_reason);
      } else if (r.file_done && !stop_requested.is_set()) {
        spdlog::info("🎬 测试文件已发送完毕，等待最后的识别结果");
        r.run_until([&] { return r.recv_done || stop_requested.is_set(); }, FILE_RESULTS_WAIT);
        if (!stop_requested.is_set()) request_stop(STOP_REASON_STOP);
      } else if (r.recv_done && !stop_requested.is_set()) {
        request_stop(STOP_REASON_REMOTE_CLOSE);
      } else if (r.sender_done && !stop_requested.is_set()) {
        if (r.sender_error) {
          r.error = *r.sender_error;
        } else {
          request_stop(STOP_REASON_REMOTE_CLOSE);
        }
      }
    }
  } catch (const TranscriptionError& e) {
    spdlog::error("Error during microphone recording: {}", e.what());
    r.error = e;
  } catch (const std::exception& e) {
    spdlog::error("Error during microphone recording: {}", e.what());
    r.error = TranscriptionError(e.what());
  }

  shutdown_sequence();
  leave_loop();
  if (r.error) throw *r.error;
}

void VolcengineTranscriptionClient::Impl::shutdown_sequence() {
  Run& r = *run;
  spdlog::info("Starting audio shutdown sequence");
  stopping = true;
  if (r.session) r.session->set_running(false);
  session_running = false;
  recording = false;
  reader_stop.set();

  const auto keep_error = [&](const TranscriptionError& e) {
    if (!r.error) r.error = e;
  };

  // 2. The sender.
  if (r.sender_started) {
    if (!r.sender_done) {
      // Its next step sees the stop.
      net::post(r.loop, [self = shared_from_this()] {
        if (self->run != nullptr) self->sender_pump();
      });
      if (!r.run_until([&] { return r.sender_done; }, SENDER_STOP_WAIT)) {
        spdlog::warn("Audio sender task did not stop in time, cancelling it");
        // A send still in flight completes into nothing.
        r.sender_cancelled = true;
        r.finish_sender(std::nullopt);
      }
    }
    if (!r.sender_cancelled && r.sender_error) {
      if (!should_suppress(r.sender_error->what(), r.sender_error->is_connection_closing())) {
        keep_error(*r.sender_error);
      }
    }
  }

  // 3. One end-of-stream frame, when the reason calls for it and nobody sent one yet.
  if (r.session && calls_for_end_of_stream(reason()) && !r.eos_sent &&
      r.session->is_connection_open()) {
    auto sent = r.run_operation(
        [&](VolcengineAsrClient::Completion done) {
          r.session->async_send_audio_data(std::string(), true, std::move(done));
        },
        false, EOS_SEND_WAIT);
    if (!sent) {
      spdlog::error("Failed to send EOS frame: timed out");
    } else if (!*sent) {
      r.eos_sent = true;
      spdlog::info("EOS frame sent");
    } else if (!sent->is_connection_closing() && !is_connection_closing_message(sent->message())) {
      spdlog::error("Failed to send EOS frame: {}", sent->message());
    }
  }

  // 4. Close the connection.
  if (r.session && r.session->is_connection_open()) {
    auto closed = r.run_operation(
        [&](VolcengineAsrClient::Completion done) { r.session->async_close(std::move(done)); },
        false, CONNECTION_CLOSE_WAIT);
    if (!closed) {
      spdlog::warn("Timed out while closing websocket connection");
    } else if (*closed) {
      if (closed->is_connection_closing() || is_connection_closing_message(closed->message())) {
        spdlog::info("Websocket closed while closing: {}", closed->message());
      } else {
        spdlog::error("Error closing websocket connection: {}", closed->message());
      }
    }
  }
  session_open = false;

  // 5. The receive loop.
  if (r.recv_started && !r.recv_done) {
    if (!r.run_until([&] { return r.recv_done; }, RECV_STOP_WAIT)) {
      spdlog::warn("recv_messages task did not stop in time, cancelling it");
      r.session->abort();
      r.run_until([&] { return r.recv_done; }, RECV_STOP_WAIT);
    }
  }

  // 6. The audio device.
  shutdown_audio_resources();

  // 7. Forget the run's session; leaving its scope drops whatever is still open.
  r.stop_waiter = false;
  r.session.reset();
  session_present = false;
  shutdown_complete.set();
  spdlog::info("Audio client shutdown complete");
}

void VolcengineTranscriptionClient::Impl::shutdown_audio_resources() {
  std::lock_guard<std::mutex> guard(close_lock);
  std::shared_ptr<common::StopSignal> exited;
  {
    std::lock_guard<std::mutex> lock(reader_mutex);
    exited = reader_exited;
  }
  if (exited && !exited->is_set()) {
    spdlog::debug("Waiting for the audio reader thread to exit");
    bool ended;
    if (run != nullptr) {
      // On the loop, so its other work still goes on while the reader is awaited.
      ended = run->run_until([&] { return exited->is_set(); }, READER_STOP_WAIT);
    } else {
      ended = the_clock().wait_for(*exited, READER_STOP_WAIT);
    }
    if (!ended) {
      // Closing a stream while another thread is blocked reading it can crash the process.
      spdlog::error(
          "Audio reader thread did not exit cleanly; skipping PortAudio close to avoid crash");
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(reader_mutex);
    reader_exited.reset();
  }

  std::shared_ptr<AudioSource> s;
  std::shared_ptr<AudioSource> instance;
  {
    std::lock_guard<std::mutex> lock(source_mutex);
    s = std::move(stream);
    stream.reset();
  }
  if (s && !stream_closed) {
    try {
      if (s->is_active()) s->stop();
    } catch (const std::exception& e) {
      spdlog::debug("停止音频流失败: {}", e.what());
    }
    try {
      s->close();
    } catch (const std::exception& e) {
      spdlog::error("关闭音频流失败: {}", e.what());
    }
  }
  if (s) stream_closed = true;
  {
    std::lock_guard<std::mutex> lock(source_mutex);
    instance = std::move(audio);
    audio.reset();
  }
  if (instance) {
    try {
      instance->terminate();
    } catch (const std::exception& e) {
      spdlog::error("释放音频库失败: {}", e.what());
    }
  }
  queue.clear();
}

// ---- the public face ----

VolcengineTranscriptionClient::VolcengineTranscriptionClient(Options options)
    : impl_(std::make_shared<Impl>()) {
  impl_->api_key = std::move(options.api_key);
  impl_->url = std::move(options.url);
  impl_->callback = std::move(options.transcription_callback);
  impl_->device_index = options.input_device_index;
  impl_->clock = options.clock;
  impl_->probe = std::move(options.probe);

  std::shared_ptr<AudioSource> source;
  try {
    if (options.open_source) {
      source = options.open_source();
    } else if (options.audio_file) {
      source = open_file_source(*options.audio_file, impl_->the_clock(), options.file_start_frame);
    } else {
      source = open_device_source(options.input_device_index);
    }
    if (!source) throw std::runtime_error("no audio source");
  } catch (const std::exception& e) {
    impl_->open_error = e.what();
    if (options.audio_file) {
      spdlog::error("❌ {}", e.what());
    } else {
      spdlog::error("无法打开音频设备: {}", e.what());
    }
    source.reset();
  }
  if (source) {
    impl_->channels = source->channels();
    impl_->rate = source->rate();
    impl_->stream = source;
    impl_->audio = source;
  }
}

VolcengineTranscriptionClient::VolcengineTranscriptionClient(
    std::string api_key, std::string url, TranscriptionCallback transcription_callback,
    std::optional<int> input_device_index)
    : VolcengineTranscriptionClient(Options{std::move(api_key),
                                            std::move(url),
                                            std::move(transcription_callback),
                                            input_device_index,
                                            std::nullopt,
                                            0,
                                            {},
                                            nullptr,
                                            nullptr}) {}

// A reader thread stuck in a read holds the shared state, the source with it, and frees it
// when its read returns.
VolcengineTranscriptionClient::~VolcengineTranscriptionClient() = default;

void VolcengineTranscriptionClient::operator()() { impl_->process_microphone(); }

void VolcengineTranscriptionClient::close_websocket(const std::string& reason) {
  spdlog::info("Stop requested for websocket/audio client: reason={}", reason);
  impl_->request_stop(reason);
}

bool VolcengineTranscriptionClient::is_shutdown_complete() const {
  return impl_->shutdown_complete.is_set();
}

std::optional<std::string> VolcengineTranscriptionClient::get_stop_reason() const {
  return impl_->reason();
}

bool VolcengineTranscriptionClient::is_expected_shutdown_exception(
    const std::exception& error) const {
  const auto* own = dynamic_cast<const TranscriptionError*>(&error);
  return impl_->expected_from_any_thread(error.what(),
                                         own != nullptr && own->is_connection_closing());
}

bool VolcengineTranscriptionClient::has_stream() const {
  std::lock_guard<std::mutex> lock(impl_->source_mutex);
  return impl_->stream != nullptr;
}

std::string VolcengineTranscriptionClient::open_error() const {
  std::lock_guard<std::mutex> lock(impl_->source_mutex);
  return impl_->open_error;
}

int VolcengineTranscriptionClient::channels() const { return impl_->channels; }
int VolcengineTranscriptionClient::rate() const { return impl_->rate; }
bool VolcengineTranscriptionClient::recording() const { return impl_->recording; }
const std::string& VolcengineTranscriptionClient::url() const { return impl_->url; }

}  // namespace tarnwick::speech
