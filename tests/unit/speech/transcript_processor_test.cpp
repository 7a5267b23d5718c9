#include "speech/transcript_processor.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel/ws_service.hpp"
#include "common/time_text.hpp"
#include "platform/process.hpp"
#include "speech/transcript_export.hpp"
#include "support/log_capture.hpp"
#include "support/page_events.hpp"
#include "support/regex_matcher.hpp"
#include "support/wait.hpp"
#include "support/ws_test_client.hpp"

namespace tarnwick::speech {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Json seg(double start, double end, const std::string& text, bool completed) {
  return Json{{"text", text}, {"start", start}, {"end", end}, {"completed", completed}};
}
Json final_seg(double start, double end, const std::string& text) {
  return seg(start, end, text, true);
}
Json interim(double start, double end, const std::string& text) {
  return seg(start, end, text, false);
}

class FakeStore : public TranscriptStore {
 public:
  struct Saved {
    Json viewer_id;
    std::string item_id, timestamp, speaker, text;
  };

  Json current_viewer_id() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return viewer_;
  }
  void save_transcript(const Json& viewer_id, const std::string& item_id,
                       const std::string& timestamp, const std::string& speaker,
                       const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    saved_.push_back(Saved{viewer_id, item_id, timestamp, speaker, text});
  }

  void set_viewer(Json viewer) {
    std::lock_guard<std::mutex> lock(mutex_);
    viewer_ = std::move(viewer);
  }
  std::vector<Saved> saved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_;
  }

 private:
  mutable std::mutex mutex_;
  Json viewer_;
  std::vector<Saved> saved_;
};

class FakeView : public PendingView {
 public:
  void update_overlay_with_pending(const std::optional<PendingLine>& pending) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(pending);
  }
  std::vector<std::optional<PendingLine>> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<PendingLine>> calls_;
};

// A processor on a real event channel with one connected page; a numbered marker event tells
// when everything sent before it has arrived.
class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.start();
    ASSERT_TRUE(ws_.wait_until_ready(5s));
    ASSERT_TRUE(page_.connect("127.0.0.1", ws_.listening_port()));
    ASSERT_TRUE(wait_until([&] { return ws_.client_count() == 1; }));
    processor_.set_overlay_service(&view_);
    processor_.set_is_running_fn([this] { return running_.load(); });
  }

  std::vector<Json> events() { return testing::page_events(ws_, page_); }
  std::vector<Json> events_of(const std::string& type) {
    return testing::page_events_of(ws_, page_, type);
  }
  std::vector<std::string> committed_texts() const {
    std::vector<std::string> out;
    for (const auto& line : processor_.full_transcript()) out.push_back(line.text);
    return out;
  }

  channel::WSService ws_{0, [] { return false; }};
  testing::WsTestClient page_;
  common::ManualClock clock_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  FakeView view_;
  std::atomic<bool> running_{true};
  TranscriptProcessor processor_{ws_, store_, clock_};
};

// The processor's rules, batch by batch: which texts are committed, what stays pending.
struct Batch {
  int device;
  // Not a Json: a braced list of one segment would be taken as that segment by some compilers.
  std::vector<Json> segments;
};
struct RuleCase {
  const char* name;
  std::vector<Batch> batches;
  std::vector<std::string> committed;
  std::vector<std::pair<int, std::string>> pending;  // device, text
};

const RuleCase kRules[] = {
    {"same span twice is committed once",
     {{1, {final_seg(0, 1.5, "你好")}}, {1, {final_seg(0, 1.5, "你好")}}},
     {"你好"},
     {}},
    {"the same span from another device is its own",
     {{1, {final_seg(0, 1.5, "你好")}}, {2, {final_seg(0, 1.5, "你好")}}},
     {"你好", "你好"},
     {}},
    {"spans equal after rounding to hundredths are repeats",
     {{1, {final_seg(1.0, 1.004, "一")}}, {1, {final_seg(1.004, 1.001, "二")}}},
     {"一"},
     {}},
    {"an overlap is dropped and still removes the pending line",
     {{1, {final_seg(0, 3.5, "前"), interim(3.5, 4, "后")}}, {1, {final_seg(3.0, 5.0, "重叠")}}},
     {"前"},
     {}},
    {"a final segment starting at the previous end is committed",
     {{1, {final_seg(0, 3.5, "前")}}, {1, {final_seg(3.5, 5.0, "接着")}}},
     {"前", "接着"},
     {}},
    {"the last interim of a batch is the pending line",
     {{1, {interim(0, 1, "一"), interim(1, 2, "二")}}},
     {},
     {{1, "二"}}},
    {"each device keeps its own pending line, first come first listed",
     {{2, {interim(0, 1, "乙")}}, {1, {interim(0, 1, "甲")}}, {2, {interim(0, 2, "乙乙")}}},
     {},
     {{2, "乙乙"}, {1, "甲"}}},
    {"blank and missing texts are skipped, missing times count as zero",
     {{1,
       {Json{{"text", "   "}, {"completed", true}}, Json{{"completed", true}},
        Json{{"text", " 嗨 "}, {"completed", true}}, Json{{"text", "想"}}}}},
     {"嗨"},
     {{1, "想"}}},
};

TEST_F(TranscriptTest, CommitsAndPendingFollowTheTimeAndKeyTests) {
  for (const RuleCase& c : kRules) {
    SCOPED_TRACE(c.name);
    processor_.clear();
    for (const Batch& b : c.batches)
      processor_.process_segments(b.device, "主播", Json(b.segments));
    EXPECT_EQ(committed_texts(), c.committed);
    std::vector<std::pair<int, std::string>> pending;
    for (const auto& [device, line] : processor_.pending_segments()) {
      pending.emplace_back(device, line.text);
      EXPECT_EQ(line.speaker, "主播");
    }
    EXPECT_EQ(pending, c.pending);
  }
}

TEST_F(TranscriptTest, CommittedLineIsAnnouncedStoredAndIdentified) {
  store_->set_viewer(42);
  processor_.process_segments(3, "嘉宾", Json::array({final_seg(0, 1.2, "你好")}));

  const auto updates = events_of("transcript_update");
  ASSERT_EQ(updates.size(), 1u);
  const Json& u = updates[0];
  const auto now = clock_.system_now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  EXPECT_THAT(
      u["id"].get<std::string>(),
      tarnwick::testing::FullyMatches("transcript_42_" + std::to_string(ms) + "_[0-9a-f]{7}"));
  EXPECT_EQ(u["timestamp"], common::local_second_time(now));
  EXPECT_EQ(u["speaker"], "嘉宾");
  EXPECT_EQ(u["text"], "你好");
  EXPECT_EQ(std::vector<std::string>({"id", "timestamp", "speaker", "text"}), [&] {
    std::vector<std::string> keys;
    for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
    return keys;
  }());
  ASSERT_EQ(processor_.full_transcript().size(), 1u);
  EXPECT_EQ(to_json(processor_.full_transcript()[0]), u);

  // The back-end save runs on a thread of its own.
  ASSERT_TRUE(wait_until([&] { return store_->saved().size() == 1; }));
  const auto saved = store_->saved()[0];
  EXPECT_EQ(saved.viewer_id, 42);
  EXPECT_EQ(saved.item_id, u["id"]);
  EXPECT_EQ(saved.timestamp, u["timestamp"]);
  EXPECT_EQ(saved.speaker, "嘉宾");
  EXPECT_EQ(saved.text, "你好");
}

// A back-end that answers the first line only once the second line's save has begun.
class StallingStore : public TranscriptStore {
 public:
  Json current_viewer_id() override { return 7; }
  void save_transcript(const Json&, const std::string&, const std::string&, const std::string&,
                       const std::string& text) override {
    std::unique_lock<std::mutex> lock(mutex_);
    begun_.push_back(text);
    changed_.notify_all();
    if (text == "一") {
      first_saw_second_ = changed_.wait_for(lock, 10s, [&] { return begun_.size() >= 2; });
    }
    ended_.push_back(text);
    changed_.notify_all();
  }
  bool first_saw_second() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_saw_second_;
  }
  std::vector<std::string> ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> begun_, ended_;
  bool first_saw_second_ = false;
};

TEST_F(TranscriptTest, ASlowSaveHoldsUpNeitherTheNextSaveNorTheAnnouncements) {
  const auto store = std::make_shared<StallingStore>();
  TranscriptProcessor processor(ws_, store, clock_);
  processor.set_is_running_fn([] { return true; });
  processor.process_segments(1, "主播", Json::array({final_seg(0, 1, "一")}));
  processor.process_segments(1, "主播", Json::array({final_seg(1, 2, "二")}));
  EXPECT_EQ(events_of("transcript_update").size(), 2u);
  ASSERT_TRUE(processor.wait_for_saves(15s));
  EXPECT_TRUE(store->first_saw_second());
  EXPECT_THAT(store->ended(), ::testing::UnorderedElementsAre("一", "二"));

  // A run of lines: every one of them is saved.
  for (int i = 0; i < 20; ++i) {
    processor.process_segments(1, "主播",
                               Json::array({final_seg(2 + i, 3 + i, "行" + std::to_string(i))}));
  }
  ASSERT_TRUE(processor.wait_for_saves(15s));
  EXPECT_EQ(store->ended().size(), 22u);
}

TEST_F(TranscriptTest, WithoutViewerTheIdSaysUnknownAndNothingIsStored) {
  processor_.process_segments(1, "主播", Json::array({final_seg(0, 1, "一")}));
  processor_.process_segments(1, "主播", Json::array({interim(1, 2, "二")}));
  processor_.flush_pending_segments();
  const auto updates = events_of("transcript_update");
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& u : updates) {
    EXPECT_EQ(u["id"].get<std::string>().rfind("transcript_unknown_", 0), 0u) << u.dump();
  }
  EXPECT_THAT(store_->saved(), IsEmpty());

  // Without a store at all the same holds.
  TranscriptProcessor bare(ws_, nullptr, clock_);
  bare.set_is_running_fn([] { return true; });
  bare.process_segments(1, "主播", Json::array({final_seg(0, 1, "一")}));
  EXPECT_EQ(bare.full_transcript().size(), 1u);
}

TEST_F(TranscriptTest, EachBatchRedrawsWithItsPendingLine) {
  processor_.process_segments(1, "主播", Json::array({interim(0, 1, "一"), interim(1, 2, "二")}));
  processor_.process_segments(1, "主播", Json::array({final_seg(0, 2, "一二")}));
  processor_.process_segments(1, "主播", Json::array());
  EXPECT_THAT(view_.calls(), ElementsAre(PendingLine{"主播", "二"}, std::nullopt, std::nullopt));
}

TEST_F(TranscriptTest, WhileNotRunningBatchesLeaveNoTrace) {
  running_ = false;
  processor_.process_segments(1, "主播", Json::array({final_seg(0, 3, "一"), interim(3, 4, "二")}));
  EXPECT_THAT(processor_.full_transcript(), IsEmpty());
  EXPECT_THAT(processor_.pending_segments(), IsEmpty());
  EXPECT_THAT(view_.calls(), IsEmpty());
  EXPECT_THAT(events(), IsEmpty());
  // Not even the device's time: a segment from zero commits once running.
  running_ = true;
  processor_.process_segments(1, "主播", Json::array({final_seg(0, 1, "三")}));
  EXPECT_EQ(committed_texts(), std::vector<std::string>{"三"});

  // Without a running function nothing is processed.
  TranscriptProcessor unwired(ws_, store_, clock_);
  EXPECT_FALSE(unwired.is_running());
  unwired.process_segments(1, "主播", Json::array({final_seg(0, 1, "一")}));
  EXPECT_THAT(unwired.full_transcript(), IsEmpty());
}

TEST_F(TranscriptTest, FlushCommitsEveryDevicesPendingLineWithoutTheTests) {
  store_->set_viewer("v1");
  processor_.process_segments(1, "甲", Json::array({final_seg(0, 5, "早"), interim(5, 6, "甲说")}));
  processor_.process_segments(2, "乙", Json::array({interim(0, 1, "乙说")}));
  const auto calls_before = view_.calls().size();

  processor_.flush_pending_segments();
  EXPECT_THAT(processor_.pending_segments(), IsEmpty());
  EXPECT_EQ(committed_texts(), (std::vector<std::string>{"早", "甲说", "乙说"}));
  const auto updates = events_of("transcript_update");
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[1]["speaker"], "甲");
  EXPECT_EQ(updates[2]["speaker"], "乙");
  EXPECT_EQ(view_.calls().size(), calls_before);  // no redraw
  ASSERT_TRUE(wait_until([&] { return store_->saved().size() == 3; }));

  // A flush leaves the committed spans alone: device 1 still refuses what starts before 5 s.
  processor_.process_segments(1, "甲", Json::array({final_seg(4, 7, "旧")}));
  processor_.process_segments(1, "甲", Json::array({final_seg(5, 7, "新")}));
  EXPECT_EQ(committed_texts().back(), "新");
  EXPECT_EQ(committed_texts().size(), 4u);
  EXPECT_TRUE(wait_until([&] { return store_->saved().size() == 4; }));

  // Nothing pending: nothing happens.
  processor_.flush_pending_segments();
  EXPECT_EQ(committed_texts().size(), 4u);
}

TEST_F(TranscriptTest, ReconnectFlushCommitsOneDeviceAndClearsTheOverlayLine) {
  processor_.process_segments(1, "甲", Json::array({interim(0, 1, "甲说")}));
  processor_.process_segments(2, "乙", Json::array({interim(0, 1, "乙说")}));
  processor_.flush_pending_for_reconnect(1);
  EXPECT_EQ(committed_texts(), std::vector<std::string>{"甲说"});
  ASSERT_EQ(processor_.pending_segments().size(), 1u);
  EXPECT_EQ(processor_.pending_segments()[0].first, 2);
  EXPECT_EQ(view_.calls().back(), std::nullopt);

  // A device without a pending line: no commit, no redraw.
  const auto calls = view_.calls().size();
  processor_.flush_pending_for_reconnect(1);
  EXPECT_EQ(committed_texts().size(), 1u);
  EXPECT_EQ(view_.calls().size(), calls);
}

TEST_F(TranscriptTest, NewSessionsCountTimeFromZeroAgain) {
  processor_.process_segments(1, "甲", Json::array({final_seg(0, 5, "一")}));
  processor_.process_segments(2, "乙", Json::array({final_seg(0, 5, "二")}));
  processor_.reset_segment_times(1);
  processor_.process_segments(1, "甲", Json::array({final_seg(0, 5, "三")}));
  processor_.process_segments(2, "乙", Json::array({final_seg(0, 5, "四")}));
  EXPECT_EQ(committed_texts(), (std::vector<std::string>{"一", "二", "三"}));
  processor_.reset_segment_times();
  processor_.process_segments(2, "乙", Json::array({final_seg(0, 5, "四")}));
  EXPECT_EQ(committed_texts().back(), "四");
}

TEST_F(TranscriptTest, LastLinesAreTheTailOfTheTranscriptOldestFirst) {
  const auto texts = [&](std::size_t count) {
    std::vector<std::string> out;
    for (const auto& line : processor_.last_lines(count)) out.push_back(line.text);
    return out;
  };
  EXPECT_THAT(texts(4), IsEmpty());
  processor_.process_segments(1, "甲", Json::array({final_seg(0, 1, "一"), final_seg(1, 2, "二")}));
  EXPECT_EQ(texts(4), (std::vector<std::string>{"一", "二"}));
  processor_.process_segments(
      1, "甲", Json::array({final_seg(2, 3, "三"), final_seg(3, 4, "四"), final_seg(4, 5, "五")}));
  EXPECT_EQ(texts(4), (std::vector<std::string>{"二", "三", "四", "五"}));
  EXPECT_EQ(processor_.last_lines(4).back(), processor_.full_transcript().back());
  EXPECT_THAT(texts(0), IsEmpty());
}

TEST_F(TranscriptTest, ClearEmptiesTranscriptSpansAndPendingButNotTheQueue) {
  processor_.process_segments(1, "甲", Json::array({final_seg(0, 5, "一"), interim(5, 6, "二")}));
  auto callback = processor_.create_callback(1, "甲");
  callback("ignored", Json::array({final_seg(0, 5, "排队")}));
  processor_.clear(false, false);
  EXPECT_THAT(processor_.full_transcript(), IsEmpty());
  EXPECT_THAT(processor_.pending_segments(), IsEmpty());
  EXPECT_EQ(processor_.queued_batches(), 1u);
  processor_.process_queue();  // the same span commits again after a clear
  EXPECT_EQ(committed_texts(), std::vector<std::string>{"排队"});
}

TEST(ChineseConverter, TraditionalBecomesSimplifiedAndAMissingConfigPassesTextThrough) {
  ChineseConverter converter;
  ASSERT_TRUE(converter.loaded()) << "OpenCC with t2s.json is installed by scripts/setup-deps";
  EXPECT_EQ(converter.to_simplified("這是繁體中文測試"), "这是繁体中文测试");
  EXPECT_EQ(converter.to_simplified("already simple 简体"), "already simple 简体");
  EXPECT_EQ(converter.to_simplified(""), "");
  // NUL bytes are text like any other: nothing after one is lost.
  using namespace std::string_literals;
  EXPECT_EQ(converter.to_simplified("這是\0繁體\0"s), "这是\0繁体\0"s);
  EXPECT_EQ(converter.to_simplified("\0\0測試"s), "\0\0测试"s);
  EXPECT_EQ(converter.to_simplified("\0"s), "\0"s);

  ChineseConverter missing("no-such-config.json");
  EXPECT_FALSE(missing.loaded());
  EXPECT_EQ(missing.to_simplified("這是繁體"), "這是繁體");
}

TEST_F(TranscriptTest, CommittedAndPendingTextsAreSimplified) {
  processor_.process_segments(
      1, "主播", Json::array({final_seg(0, 1, "開始說話"), interim(1, 2, "還沒說完")}));
  EXPECT_EQ(committed_texts(), std::vector<std::string>{"开始说话"});
  ASSERT_EQ(processor_.pending_segments().size(), 1u);
  EXPECT_EQ(processor_.pending_segments()[0].second.text, "还没说完");
  EXPECT_EQ(processor_.to_simplified("測試"), "测试");

  TranscriptProcessor plain(ws_, nullptr, clock_,
                            std::make_shared<ChineseConverter>("no-such-config.json"));
  plain.set_is_running_fn([] { return true; });
  plain.process_segments(1, "主播", Json::array({final_seg(0, 1, "開始說話")}));
  EXPECT_EQ(plain.full_transcript().at(0).text, "開始說話");
}

TEST_F(TranscriptTest, WorkerDrainsQueuedBatchesAndSurvivesAFailingPass) {
  // The first pass fails inside a batch; that batch is lost, the ones behind it are not.
  std::atomic<int> asked{0};
  processor_.set_is_running_fn([&] {
    if (asked++ == 0) throw std::runtime_error("状态不可读");
    return true;
  });
  testing::LogCapture log;
  auto device1 = processor_.create_callback(1, "甲");
  auto device2 = processor_.create_callback(2, "乙");
  device1("全文", Json::array({final_seg(0, 1, "丢失")}));
  device1("全文", Json::array({final_seg(1, 2, "一")}));
  device2("全文", Json::array({interim(0, 1, "二")}));
  EXPECT_TRUE(processor_.full_transcript().empty());  // the callback only queues

  processor_.start_queue_processor();
  processor_.start_queue_processor();  // once only
  ASSERT_TRUE(wait_until([&] { return processor_.pending_segments().size() == 1; }));
  EXPECT_EQ(committed_texts(), std::vector<std::string>{"一"});
  EXPECT_TRUE(log.contains("队列处理器错误: 状态不可读"));

  // Later batches wake the worker.
  device1("全文", Json::array({final_seg(2, 3, "三")}));
  ASSERT_TRUE(wait_until([&] { return committed_texts().size() == 2; }));
  // The batch leaves the queue once its pass is over, which may be just after its text shows.
  EXPECT_TRUE(wait_until([&] { return processor_.queued_batches() == 0u; }));
}

TEST(TranscriptProcessorLifetime, DestroyedWhileItsWorkerRunsAndCallbacksOutliveIt) {
  channel::WSService ws(0, [] { return false; });
  TranscriptProcessor::Callback callback;
  {
    TranscriptProcessor processor(ws, nullptr);
    processor.set_is_running_fn([] { return true; });
    processor.start_queue_processor();
    callback = processor.create_callback(1, "甲");
    callback("", Json::array({final_seg(0, 1, "一")}));
    ASSERT_TRUE(wait_until([&] { return processor.full_transcript().size() == 1; }));
  }
  callback("", Json::array({final_seg(1, 2, "二")}));  // no owner left: dropped
}

// Saving writes into "out" below the working directory, whatever path the name carries.
class SaveTranscriptTest : public TranscriptTest {
 protected:
  void SetUp() override {
    TranscriptTest::SetUp();
    previous_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-save-" + std::to_string(tarnwick::platform::current_process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path previous_, dir_;
};

TEST_F(SaveTranscriptTest, WritesOneLinePerTranscriptLineIntoOut) {
  // An empty transcript gives an empty file, and "out" is made when missing.
  ASSERT_TRUE(processor_.save_transcript("empty.txt"));
  EXPECT_EQ(read(dir_ / "out" / "empty.txt"), "");

  processor_.process_segments(1, "主播", Json::array({final_seg(0, 1, "第一句")}));
  processor_.process_segments(2, "嘉宾", Json::array({final_seg(0, 1, "第二句")}));
  const std::string ts = common::local_second_time(clock_.system_now());
  const std::string expected = "[" + ts + "] [主播]: 第一句\n[" + ts + "] [嘉宾]: 第二句\n";

  const struct {
    const char* name;
    const char* lands_as;
  } kNames[] = {
      {"live.txt", "live.txt"},
      {"../../escape.txt", "escape.txt"},
      {"/tmp/absolute.txt", "absolute.txt"},
      {"sub\\dir\\back.txt", "back.txt"},
      {"直播 记录.txt", "直播 记录.txt"},
  };
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.name);
    ASSERT_TRUE(processor_.save_transcript(n.name));
    EXPECT_EQ(read(dir_ / "out" / n.lands_as), expected);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "escape.txt"));
  // Saving again replaces the file.
  processor_.clear();
  ASSERT_TRUE(processor_.save_transcript("live.txt"));
  EXPECT_EQ(read(dir_ / "out" / "live.txt"), "");
}

TEST_F(SaveTranscriptTest, NamesWithoutAFileAndUnwritablePlacesFail) {
  testing::LogCapture log;
  for (const char* name : {"", "..", "some/dir/", "."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(processor_.save_transcript(name));
  }
  EXPECT_TRUE(log.contains("保存转录失败: "));
  // "out" taken by a plain file.
  std::filesystem::remove_all(dir_ / "out");
  std::ofstream(dir_ / "out") << "x";
  EXPECT_FALSE(processor_.save_transcript("a.txt"));
}

// Speech from two devices and a reconnect of one, then exports: each line ends when it is
// committed and lasts as long as its speech did, whatever the restarted session's clock says.
TEST_F(SaveTranscriptTest, ExportsLandInOutThroughATemporaryName) {
  processor_.process_segments(1, "主播", Json::array({final_seg(0, 2.0, "第一句")}));
  clock_.advance(3s);
  processor_.process_segments(2, "嘉宾", Json::array({final_seg(0.5, 1.5, "第二句")}));
  processor_.reset_segment_times(1);  // the device's new session counts from zero again
  clock_.advance(30s);
  processor_.process_segments(1, "主播", Json::array({final_seg(0, 1.0, "重连后")}));

  const Json done = processor_.export_transcript("srt", "../up/live.srt");
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["path"], (dir_ / "out" / "live.srt").string());
  EXPECT_EQ(read(dir_ / "out" / "live.srt"),
            "1\n00:00:00,000 --> 00:00:02,000\n主播: 第一句\n\n"
            "2\n00:00:04,000 --> 00:00:05,000\n嘉宾: 第二句\n\n"
            "3\n00:00:34,000 --> 00:00:35,000\n主播: 重连后\n\n");

  ASSERT_EQ(processor_.export_transcript("json", "live.json")["success"], true);
  const Json list = Json::parse(read(dir_ / "out" / "live.json"));
  ASSERT_EQ(list.size(), 3u);
  const auto lines = processor_.full_transcript();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(list[i]["id"], lines[i].id);
    EXPECT_EQ(list[i]["timestamp"], lines[i].timestamp);
  }
  // The txt form is save_transcript's.
  ASSERT_EQ(processor_.export_transcript("txt", "a.txt")["success"], true);
  ASSERT_TRUE(processor_.save_transcript("b.txt"));
  EXPECT_EQ(read(dir_ / "out" / "a.txt"), read(dir_ / "out" / "b.txt"));

  // Nothing but the finished files is left in "out".
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "out")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "live.json", "live.srt"}));
}

TEST_F(SaveTranscriptTest, ExportRefusesUnknownFormatsAndBadNames) {
  testing::LogCapture log;
  EXPECT_EQ(processor_.export_transcript("docx", "a.docx"),
            (Json{{"success", false}, {"error", "不支持的导出格式: docx"}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
  for (const char* name : {"", "..", "dir/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(processor_.export_transcript("vtt", name)["success"], false);
  }
  EXPECT_TRUE(log.contains("导出转录失败: "));
  // A target that cannot be replaced (a folder of that name) keeps no temporary file behind.
  std::filesystem::create_directories(dir_ / "out" / "taken.vtt" / "inner");
  EXPECT_EQ(processor_.export_transcript("vtt", "taken.vtt")["success"], false);
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "out")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tarnwick::speech
