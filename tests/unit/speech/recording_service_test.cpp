#include "speech/recording_service.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel/ws_service.hpp"
#include "platform/process.hpp"
#include "speech/transcript_processor.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tarnwick::speech {
namespace {

using namespace std::chrono_literals;
using common::StopSignal;
using tarnwick::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A manual clock that also lists every pause asked of it, so a test can answer them one by one
// (the stability timers wait on the manual clock directly and are not listed).
class PauseClock : public common::ManualClock {
 public:
  bool wait_for(const StopSignal& stop, duration d) const override {
    const time_point deadline = now() + d;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_.push_back(d);
    }
    while (now() < deadline) {
      if (ManualClock::wait_for(stop, deadline - now())) return true;
    }
    return stop.is_set();
  }

  std::size_t unanswered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_.size() - answered_;
  }
  // Moves the clock through the oldest pause not yet answered; its length in seconds.
  double answer() {
    duration d;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      d = asked_.at(answered_++);
    }
    advance(d);
    return std::chrono::duration<double>(d).count();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<duration> asked_;
  std::size_t answered_ = 0;
};

// Answers pauses in order until `done` holds; the lengths answered, in seconds.
std::vector<double> pump_until(PauseClock& clock, const std::function<bool()>& done) {
  std::vector<double> answered;
  for (;;) {
    if (!wait_until([&] { return done() || clock.unanswered() > 0; }, 10s)) {
      ADD_FAILURE() << "neither done nor pausing";
      return answered;
    }
    if (done()) return answered;
    answered.push_back(clock.answer());
  }
}

// Runs `fn` on a thread of its own, answering its pauses, and gives its result.
template <typename Fn>
auto call_pumping(PauseClock& clock, Fn fn) {
  auto result = std::async(std::launch::async, fn);
  pump_until(clock, [&] { return result.wait_for(0s) == std::future_status::ready; });
  return result.get();
}

// A client whose session the test ends: at once, by failing, or when the test says so.
class FakeClient : public RecordingClient {
 public:
  enum class Mode { hold, end_at_once, fail_at_once };

  FakeClient(ClientRequest request, Mode mode, bool has_stream)
      : request_(std::move(request)), mode_(mode), has_stream_(has_stream) {}

  void run() override {
    entered_ = true;
    if (mode_ == Mode::hold) released_.wait_for(30s);
    complete_.set();
    if (mode_ == Mode::fail_at_once || fail_on_release_) {
      throw std::runtime_error("speech service closed the session");
    }
  }
  void close_websocket(const std::string& reason) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reasons_.push_back(reason);
    }
    if (!entered_) complete_.set();
    released_.set();
  }
  bool is_shutdown_complete() const override { return complete_.is_set(); }
  bool is_expected_shutdown_exception(const std::exception&) const override { return false; }
  bool has_stream() const override { return has_stream_; }

  // The service ends the session: the run returns or fails although nobody stopped it.
  void end_session(bool fail = false) {
    fail_on_release_ = fail;
    released_.set();
  }
  // Delivers one result as the speech session would.
  void deliver(std::vector<AsrSegment> segments) { request_.transcription_callback("", segments); }

  const ClientRequest& request() const { return request_; }
  bool entered() const { return entered_; }
  std::vector<std::string> reasons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reasons_;
  }

 private:
  ClientRequest request_;
  Mode mode_;
  bool has_stream_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> fail_on_release_{false};
  StopSignal released_;
  StopSignal complete_;
  mutable std::mutex mutex_;
  std::vector<std::string> reasons_;
};

class FakeClients {
 public:
  // Decides each new client's behaviour from its device and how many that device had before.
  std::function<FakeClient::Mode(int device, int before)> mode = [](int, int) {
    return FakeClient::Mode::hold;
  };
  std::function<bool(int device)> has_stream = [](int) { return true; };

  ClientFactory factory() {
    return [this](const ClientRequest& r) -> std::shared_ptr<RecordingClient> {
      std::lock_guard<std::mutex> lock(mutex_);
      const int before = static_cast<int>(of_locked(r.device_id).size());
      auto c = std::make_shared<FakeClient>(r, mode(r.device_id, before), has_stream(r.device_id));
      made_.push_back(c);
      return c;
    };
  }
  std::vector<std::shared_ptr<FakeClient>> of(int device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return of_locked(device);
  }
  std::size_t count(int device) const { return of(device).size(); }
  std::size_t total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_.size();
  }

 private:
  std::vector<std::shared_ptr<FakeClient>> of_locked(int device) const {
    std::vector<std::shared_ptr<FakeClient>> out;
    for (const auto& c : made_) {
      if (c->request().device_id == device) out.push_back(c);
    }
    return out;
  }
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeClient>> made_;
};

class FakeBroadcast : public BroadcastLink {
 public:
  std::timed_mutex& transcription_transition_lock() override { return lock_; }
  Json current_session_id() override {
    std::lock_guard<std::mutex> l(mutex);
    return session;
  }
  Json create_session() override {
    std::lock_guard<std::mutex> l(mutex);
    ++sessions_created;
    session = "s1";
    return session;
  }
  Json create_viewer(const std::string& name) override {
    std::lock_guard<std::mutex> l(mutex);
    viewer_names.push_back(name);
    if (!viewers_work) return nullptr;
    return "v" + std::to_string(viewer_names.size());
  }
  Json current_viewer_id() override {
    std::lock_guard<std::mutex> l(mutex);
    return viewer;
  }
  void set_current_viewer_id(Json id) override {
    std::lock_guard<std::mutex> l(mutex);
    viewer = std::move(id);
  }

  std::mutex mutex;
  Json session;
  Json viewer;
  int sessions_created = 0;
  bool viewers_work = true;
  std::vector<std::string> viewer_names;

 private:
  std::timed_mutex lock_;
};

class FakeAi : public AiServicesHook {
 public:
  void set_auto_extract_interval(int seconds) override {
    add("interval " + std::to_string(seconds));
  }
  void stop() override { add("stop"); }
  void clear_history() override { add("clear_history"); }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard<std::mutex> l(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

Json devices(std::initializer_list<int> ids) {
  Json list = Json::array();
  for (int id : ids) list.push_back(Json{{"index", id}, {"name", "Mic " + std::to_string(id)}});
  return list;
}

StartRequest on_devices(std::vector<int> ids) {
  StartRequest r;
  r.selected_devices = std::move(ids);
  return r;
}

class RecordingServiceTest : public ::testing::Test {
 protected:
  RecordingServiceTest() {
    tp_.set_is_running_fn([this] { return service_.is_running(); });
    tp_.start_queue_processor();
    service_.set_ai_services(ai_);
    service_.set_audio_devices(devices({1, 2, 3}));
  }
  ~RecordingServiceTest() override {
    if (service_.is_running())
      call_pumping(clock_, [this] { return service_.stop_transcription(); });
  }

  bool stop(bool clear_history) {
    return call_pumping(clock_, [&] { return service_.stop_transcription(clear_history); });
  }
  std::shared_ptr<FakeClient> running_client(int device, std::size_t nth) {
    EXPECT_TRUE(wait_until(
        [&] { return clients_.count(device) > nth && clients_.of(device)[nth]->entered(); }));
    return clients_.of(device).at(nth);
  }

  testing::LogCapture log_;
  PauseClock clock_;
  channel::WSService ws_{0, [] { return false; }};
  TranscriptProcessor tp_{ws_, nullptr};
  std::shared_ptr<FakeBroadcast> broadcast_ = std::make_shared<FakeBroadcast>();
  std::shared_ptr<FakeAi> ai_ = std::make_shared<FakeAi>();
  FakeClients clients_;
  RecordingService service_{broadcast_, tp_, clients_.factory(), clock_};
};

TEST_F(RecordingServiceTest, RefusedStartsLeaveNothingRunning) {
  struct Case {
    const char* what;
    Json known;
    StartRequest request;
    bool viewers_work;
    std::string message;
  };
  StartRequest test_mode_nothing;
  test_mode_nothing.test_mode = true;
  StartRequest missing_file = test_mode_nothing;
  missing_file.test_file_path = "/nonexistent/tarnwick/speech.wav";
  const Case cases[] = {
      {"no devices known", Json::array(), on_devices({1}), true, "未检测到可用音频设备"},
      {"none selected", devices({1, 3}), on_devices({}), true, "未检测到可用音频设备"},
      {"one unknown id", devices({1, 3}), on_devices({7}), true, "无效的设备索引: [7]"},
      {"two unknown ids", devices({1, 3}), on_devices({1, 7, 9}), true, "无效的设备索引: [7, 9]"},
      {"test mode, no file, none selected", devices({1}), test_mode_nothing, true,
       "未能启动任何音频设备"},
      {"test mode, no file, no devices", Json::array(), test_mode_nothing, true,
       "未检测到可用音频设备"},
      {"no viewer", devices({1}), on_devices({1}), false, "创建观众失败"},
      {"missing test file", devices({1}), missing_file, true,
       "文件不存在: /nonexistent/tarnwick/speech.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.set_audio_devices(c.known);
    broadcast_->viewers_work = c.viewers_work;
    EXPECT_EQ(service_.start_transcription(c.request),
              (Json{{"success", false}, {"message", c.message}}));
    EXPECT_FALSE(service_.is_running());
    EXPECT_THAT(service_.active_devices(), IsEmpty());
  }
  EXPECT_EQ(clients_.total(), 0u);
}

TEST_F(RecordingServiceTest, StartMakesSureOfSessionAndViewerArmsTheAiAndStartsEachDevice) {
  StartRequest r = on_devices({1, 3});
  r.speaker_names = {{"1", "主播"}};
  r.viewer_name = "小王";
  EXPECT_EQ(service_.start_transcription(r), (Json{{"success", true}, {"viewer_id", "v1"}}));
  EXPECT_TRUE(service_.is_running());
  EXPECT_EQ(broadcast_->sessions_created, 1);
  EXPECT_THAT(broadcast_->viewer_names, ElementsAre("小王"));
  EXPECT_EQ(broadcast_->viewer, "v1");
  EXPECT_THAT(ai_->calls(), ElementsAre("interval 5"));
  EXPECT_TRUE(log_.contains("录音前未开始直播，自动创建场次"));

  const auto one = running_client(1, 0);
  const auto three = running_client(3, 0);
  EXPECT_EQ(one->request().input_device_index, 1);
  EXPECT_EQ(one->request().speaker_name, "主播");
  EXPECT_EQ(three->request().speaker_name, "设备3");
  EXPECT_EQ(three->request().audio_file, std::nullopt);
  EXPECT_THAT(service_.active_devices(), ElementsAre(1, 3));

  // A second start changes nothing.
  EXPECT_EQ(service_.start_transcription(r),
            (Json{{"success", false}, {"message", "录音已在运行"}}));
  EXPECT_EQ(clients_.total(), 2u);
  EXPECT_EQ(broadcast_->viewer_names.size(), 1u);
}

TEST_F(RecordingServiceTest, ReconnectsBackOffAndASessionStableForTenSecondsRestoresTheBudget) {
  // Device 1's first two sessions are closed by the service at once; the third holds.
  clients_.mode = [](int, int before) {
    return before < 2 ? FakeClient::Mode::end_at_once : FakeClient::Mode::hold;
  };
  ASSERT_TRUE(service_.start_transcription(on_devices({1}))["success"]);

  // 1st reconnect: only the clean-up's 2 s; 2nd: a 2 s back-off, then the clean-up.
  EXPECT_THAT(pump_until(clock_, [&] { return clients_.count(1) == 2; }), ElementsAre(2.0));
  EXPECT_THAT(pump_until(clock_, [&] { return clients_.count(1) == 3; }), ElementsAre(2.0, 2.0));
  const auto third = running_client(1, 2);
  EXPECT_EQ(service_.reconnect_attempts(1), 2);
  EXPECT_EQ(clients_.of(1)[0]->reasons(), std::vector<std::string>{"reconnect"});

  // A third failure right away would wait 4 s; ten seconds of a working session reset that.
  clock_.advance(10s);
  ASSERT_TRUE(wait_until([&] { return service_.reconnect_attempts(1) == 0; }));
  third->end_session(/*fail=*/true);
  EXPECT_THAT(pump_until(clock_, [&] { return clients_.count(1) == 4; }), ElementsAre(2.0));
  EXPECT_EQ(service_.reconnect_attempts(1), 1);
  EXPECT_TRUE(service_.is_running());
}

// The health view and the level meters follow a device across its reconnects: one probe for
// all its clients, reconnects counted, the last result's age known.
TEST_F(RecordingServiceTest, DeviceHealthAndLevelsCarryAcrossReconnects) {
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;
  service_.set_event_sink([&](const std::string& type, const Json& data) {
    if (type == "feed_status") return;  // the reconnect's, seen elsewhere
    std::lock_guard<std::mutex> lock(events_mutex);
    events.emplace_back(type, data);
  });
  clients_.mode = [](int device, int before) {
    return device == 1 && before == 0 ? FakeClient::Mode::end_at_once : FakeClient::Mode::hold;
  };
  ASSERT_TRUE(service_.start_transcription(on_devices({1, 2}))["success"]);
  pump_until(clock_, [&] { return clients_.count(1) == 2; });
  const auto second = running_client(1, 1);
  const auto probe = second->request().probe;
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe, clients_.of(1)[0]->request().probe);
  EXPECT_NE(probe, running_client(2, 0)->request().probe);

  ASSERT_TRUE(probe->on_level);
  probe->on_level(AudioLevel{-9.04, -6.02});
  probe->frames_sent += 3;
  second->deliver({AsrSegment{"你好", 0, 1, true}});

  {
    std::lock_guard<std::mutex> lock(events_mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "audio_level");
    EXPECT_EQ(events[0].second, (Json{{"device_id", 1}, {"rms", -9.0}, {"peak", -6.0}}));
  }
  const Json health = service_.device_diagnostics();
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[0]["device_id"], 1);
  EXPECT_EQ(health[0]["level"], (Json{{"rms", -9.0}, {"peak", -6.0}}));
  EXPECT_EQ(health[0]["frames_sent"], 3);
  EXPECT_EQ(health[0]["reconnects"], 1);
  EXPECT_TRUE(health[0]["last_result_age_ms"].is_number_integer());
  EXPECT_GE(health[0]["last_result_age_ms"].get<int>(), 0);
  EXPECT_EQ(health[1]["device_id"], 2);
  EXPECT_TRUE(health[1]["level"].is_null());
  EXPECT_TRUE(health[1]["last_result_age_ms"].is_null());
  EXPECT_EQ(health[1]["frames_sent"], 0);
  EXPECT_TRUE(health[1]["stop_reason"].is_null());
}

TEST_F(RecordingServiceTest, TheEleventhFailureDropsThatDeviceWhileAnotherGoesOn) {
  clients_.mode = [](int device, int) {
    return device == 1 ? FakeClient::Mode::fail_at_once : FakeClient::Mode::hold;
  };
  ASSERT_TRUE(service_.start_transcription(on_devices({1, 2}))["success"]);
  const auto pauses = pump_until(clock_, [&] {
    const auto active = service_.active_devices();
    return clients_.count(1) == 11 && active == std::vector<int>{2};
  });
  EXPECT_THAT(pauses, ElementsAre(2, 2, 2, 4, 2, 6, 2, 8, 2, 10, 2, 10, 2, 10, 2, 10, 2, 10, 2));
  EXPECT_TRUE(log_.contains("设备 1 重连次数已达上限"));
  EXPECT_TRUE(service_.is_running());
  EXPECT_EQ(clients_.count(2), 1u);
  EXPECT_TRUE(running_client(2, 0)->reasons().empty());
}

TEST_F(RecordingServiceTest, ADeviceWhoseStreamDidNotOpenIsRetried) {
  clients_.has_stream = [](int) { return false; };
  ASSERT_TRUE(service_.start_transcription(on_devices({3}))["success"]);
  EXPECT_THAT(pump_until(clock_, [&] { return clients_.count(3) == 2; }), ElementsAre(2.0));
  EXPECT_TRUE(log_.contains("设备3的音频流未能打开"));
}

TEST_F(RecordingServiceTest, AStopDuringAReconnectPauseEndsItWithoutANewClient) {
  clients_.mode = [](int, int) { return FakeClient::Mode::end_at_once; };
  ASSERT_TRUE(service_.start_transcription(on_devices({1}))["success"]);
  ASSERT_TRUE(wait_until([&] { return clock_.unanswered() == 1; }));  // the clean-up pause
  // Only the stop's own settling pause is answered; the reconnect's ends with the stop.
  auto stopped = std::async(std::launch::async, [&] { return service_.stop_transcription(); });
  ASSERT_TRUE(wait_until([&] { return clock_.unanswered() == 2; }));
  clock_.advance(300ms);
  EXPECT_TRUE(stopped.get());
  ASSERT_TRUE(wait_until([&] { return !service_.workers_alive(); }));
  EXPECT_EQ(clients_.count(1), 1u);
  EXPECT_FALSE(service_.is_running());
}

TEST_F(RecordingServiceTest, PauseKeepsTranscriptHistoriesAndViewerAndStopClearsThem) {
  ASSERT_TRUE(service_.start_transcription(on_devices({1}))["success"]);
  running_client(1, 0)->deliver({{"第一句", 0.0, 1.2, true}});
  ASSERT_TRUE(wait_until([&] { return tp_.full_transcript().size() == 1; }));

  EXPECT_TRUE(stop(false));
  EXPECT_EQ(clients_.of(1)[0]->reasons(), std::vector<std::string>{"pause"});
  EXPECT_FALSE(service_.is_running());
  EXPECT_EQ(tp_.full_transcript().size(), 1u);
  EXPECT_EQ(broadcast_->viewer, "v1");
  EXPECT_THAT(ai_->calls(), ElementsAre("interval 5", "stop"));
  EXPECT_TRUE(log_.contains("保留历史数据（暂停）"));

  // Resuming with the same viewer creates none; a new session's times start from zero again.
  StartRequest resume = on_devices({1});
  resume.viewer_id = "v1";
  EXPECT_EQ(service_.start_transcription(resume), (Json{{"success", true}, {"viewer_id", "v1"}}));
  EXPECT_EQ(broadcast_->viewer_names.size(), 1u);
  running_client(1, 1)->deliver({{"第一句之后", 0.0, 1.2, true}});
  ASSERT_TRUE(wait_until([&] { return tp_.full_transcript().size() == 2; }));

  EXPECT_TRUE(stop(true));
  EXPECT_EQ(clients_.of(1)[1]->reasons(), std::vector<std::string>{"stop"});
  EXPECT_THAT(tp_.full_transcript(), IsEmpty());
  EXPECT_TRUE(broadcast_->viewer.is_null());
  EXPECT_THAT(ai_->calls(),
              ElementsAre("interval 5", "stop", "interval 5", "stop", "clear_history"));
  EXPECT_THAT(service_.active_devices(), IsEmpty());
  EXPECT_FALSE(service_.workers_alive());
}

TEST_F(RecordingServiceTest, ATestFileRunPlaysTheFileAndEndsWithoutReconnecting) {
  const auto file =
      std::filesystem::temp_directory_path() /
      ("tarnwick-recording-" + std::to_string(tarnwick::platform::current_process_id()) + ".wav");
  std::ofstream(file) << "RIFF";
  clients_.mode = [](int, int) { return FakeClient::Mode::hold; };
  StartRequest r;
  r.test_mode = true;
  r.test_file_path = file.string();
  service_.set_audio_devices(Json::array());  // a file needs no device
  ASSERT_EQ(service_.start_transcription(r), (Json{{"success", true}, {"viewer_id", "v1"}}));
  const auto client = running_client(kTestFileDeviceId, 0);
  EXPECT_EQ(client->request().audio_file, file.string());
  EXPECT_EQ(client->request().input_device_index, std::nullopt);
  EXPECT_EQ(client->request().speaker_name, "测试音频");

  // The file's last result comes just before its run ends, and is still committed.
  client->deliver({{"文件的最后一句", 0.0, 2.0, true}});
  client->end_session();
  ASSERT_TRUE(wait_until([&] { return !service_.is_running(); }));
  EXPECT_EQ(tp_.full_transcript().size(), 1u);
  ASSERT_TRUE(wait_until([&] { return !service_.workers_alive(); }));
  EXPECT_EQ(clients_.total(), 1u);
  EXPECT_EQ(clock_.unanswered(), 0u);
  std::filesystem::remove(file);
}

TEST_F(RecordingServiceTest, ClearTranscriptStopsARunAndEmptiesEverything) {
  ASSERT_TRUE(service_.start_transcription(on_devices({2}))["success"]);
  running_client(2, 0)->deliver({{"要清空的一句", 0.0, 1.0, true}});
  ASSERT_TRUE(wait_until([&] { return tp_.full_transcript().size() == 1; }));
  EXPECT_TRUE(call_pumping(clock_, [&] { return service_.clear_transcript(); }));
  EXPECT_FALSE(service_.is_running());
  EXPECT_THAT(tp_.full_transcript(), IsEmpty());
  EXPECT_EQ(ai_->calls().back(), "clear_history");
  // Not running: it only empties.
  EXPECT_TRUE(service_.clear_transcript());
}

}  // namespace
}  // namespace tarnwick::speech

// ---- feeds that never stop silently -----------------------------------------------------------

namespace tarnwick::speech {
namespace {

class FeedEvents {
 public:
  net::BroadcastFn sink() {
    return [this](const std::string& type, const Json& data) {
      if (type != "feed_status") return;
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(data);
    };
  }
  std::vector<std::string> states_of(const std::string& source) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Json& e : events_) {
      if (e["source"] == source) out.push_back(e["state"]);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> events_;
};

TEST_F(RecordingServiceTest, ASessionThatTakesAudioAndNeverAnswersIsReconnected) {
  FeedEvents feed;
  service_.set_event_sink(feed.sink());
  ASSERT_TRUE(service_.start_transcription(on_devices({1, 2, 3}))["success"]);
  const auto silent = running_client(1, 0);
  const auto answering = running_client(2, 0);
  const auto idle = running_client(3, 0);
  // Devices 1 and 2 send audio; only 2 hears back. Device 3 sends nothing at all.
  silent->request().probe->frames_sent = 40;
  answering->request().probe->frames_sent = 40;
  answering->deliver({{"有回音", 0.0, 1.0, false}});

  // The stability timers first (ten seconds), then the watch.
  clock_.advance(11s);
  ASSERT_TRUE(wait_until([&] { return feed.states_of("device_1").size() == 1; }));
  clock_.advance(net::kSpeechSilenceLimit - 11s);
  ASSERT_TRUE(wait_until([&] { return !silent->reasons().empty(); }));
  EXPECT_EQ(silent->reasons().front(), STOP_REASON_RECONNECT);
  // Replaced through the reconnect schedule (no pause, then the 2-second clean-up).
  const auto pauses = pump_until(clock_, [&] { return clients_.count(1) == 2; });
  EXPECT_EQ(pauses, std::vector<double>{2});
  const auto fresh = running_client(1, 1);
  fresh->deliver({{"又听到了", 0.0, 1.0, false}});
  EXPECT_EQ(feed.states_of("device_1"),
            (std::vector<std::string>{"connected", "silent", "reconnecting", "connected"}));
  EXPECT_THAT(answering->reasons(), IsEmpty());
  EXPECT_THAT(idle->reasons(), IsEmpty());
  EXPECT_EQ(service_.reconnect_attempts(1), 1);
  EXPECT_TRUE(log_.contains("已发送 30 秒音频但没有任何识别结果"));

  ASSERT_TRUE(stop(true));
  EXPECT_EQ(feed.states_of("device_2").back(), "stopped");
  EXPECT_EQ(service_.feed_statuses().size(), 3u);
}

TEST_F(RecordingServiceTest, ADeviceWhoseReconnectsAreSpentIsRetriedEveryMinuteUntilStopped) {
  FeedEvents feed;
  service_.set_event_sink(feed.sink());
  clients_.mode = [](int, int before) {
    return before == 0 ? FakeClient::Mode::hold : FakeClient::Mode::fail_at_once;
  };
  ASSERT_TRUE(service_.start_transcription(on_devices({1}))["success"]);
  running_client(1, 0)->end_session(/*fail=*/true);
  // Ten reconnects on the schedule, then one a minute.
  pump_until(clock_, [&] { return clients_.count(1) == 11 && clock_.unanswered() > 0; });
  const auto slow = pump_until(clock_, [&] { return clients_.count(1) == 13; });
  EXPECT_THAT(slow, ::testing::Contains(60.0));
  const auto states = feed.states_of("device_1");
  EXPECT_EQ(states, (std::vector<std::string>{"reconnecting", "failed"}));
  EXPECT_TRUE(service_.is_running());
  ASSERT_TRUE(stop(true));
  EXPECT_EQ(feed.states_of("device_1").back(), "stopped");
}

TEST_F(RecordingServiceTest, ATestFileRunThatLosesItsConnectionGoesOnFromWhereTheFileWas) {
  FeedEvents feed;
  service_.set_event_sink(feed.sink());
  const auto file = std::filesystem::temp_directory_path() /
                    ("tarnwick-resume-" + std::to_string(getpid()) + ".wav");
  std::ofstream(file) << "RIFF";
  StartRequest r;
  r.test_mode = true;
  r.test_file_path = file.string();
  ASSERT_TRUE(service_.start_transcription(r)["success"]);
  const auto first = running_client(kTestFileDeviceId, 0);
  EXPECT_EQ(first->request().file_start_frame, 0u);
  first->deliver({{"掉线前的一句", 0.0, 1.0, true}});
  first->request().probe->frames_sent = 7;  // seven blocks had gone out
  first->end_session(/*fail=*/true);

  pump_until(clock_, [&] { return clients_.count(kTestFileDeviceId) == 2; });
  const auto second = running_client(kTestFileDeviceId, 1);
  EXPECT_EQ(second->request().file_start_frame, 7u * VolcengineTranscriptionClient::CHUNK_SIZE);
  EXPECT_EQ(second->request().audio_file, file.string());
  EXPECT_TRUE(service_.is_running());
  second->deliver({{"欢迎大家继续提问", 0.0, 1.5, true}});
  second->end_session();
  ASSERT_TRUE(wait_until([&] { return !service_.is_running(); }));
  // The processor's own thread takes results off its queue, also after the run has ended.
  ASSERT_TRUE(wait_until([&] { return tp_.full_transcript().size() == 2u; }))
      << to_json(tp_.full_transcript().front()).dump();
  EXPECT_EQ(feed.states_of("test_file"),
            (std::vector<std::string>{"connected", "reconnecting", "connected", "stopped"}));
  EXPECT_TRUE(log_.contains("测试文件已转录完毕"));
  ASSERT_TRUE(wait_until([&] { return !service_.workers_alive(); }));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tarnwick::speech
