// Writes that do not reach the back-end wait in the outbox and land later, in order: while the
// stand-in answers 5xx or is down, across a restart of the client on the same file, only under
// the login they belong to, within the bound, and within the shutdown's limit.
#include "backend/outbox.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_client.hpp"
#include "common/tasks.hpp"
#include "fakes/backend_server.hpp"
#include "support/wait.hpp"

#include <unistd.h>

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
using testing::wait_until;

// A folder of its own per test, removed afterwards.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("tarnwick-outbox-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<fakes::BackendServer>();
    token_ = server_->issue_token("demo");
    server_->add_user("other", "other", 2, "另一位主播");
    file_ = dir_.path() / "outbox.sqlite3";
    client_ = make_client();
    client_->set_token(token_, "1");
    session_ = client_->create_session()->json()["data"]["id"];
    viewer_ = client_->create_viewer("观众", session_)->json()["data"]["id"];
    server_->clear_requests();
  }

  std::unique_ptr<BackendClient> make_client(std::size_t max_records = 100) {
    BackendClientOptions options;
    options.device_id = "0a:1b:2c:3d:4e:5f";
    options.clock = &clock_;
    OutboxOptions outbox;
    outbox.file = file_;
    outbox.max_records = max_records;
    outbox.first_retry = 1s;
    outbox.max_retry = 1s;
    options.outbox = outbox;
    return std::make_unique<BackendClient>(server_->base_url(), std::move(options));
  }

  // One transcript line; what the caller saw: "ok", "queued", "failed" or the status.
  std::string save_line(BackendClient& client, const std::string& n) {
    try {
      const auto reply = client.create_transcript(viewer_, "transcript_" + n, "2025-03-07 09:05:01",
                                                  "主播", "第" + n + "句");
      if (!reply) return "logged out";
      return reply->ok() ? "ok" : std::to_string(reply->status);
    } catch (const QueuedWrite&) {
      return "queued";
    } catch (const net::HttpError&) {
      return "failed";
    }
  }

  std::string save_batch(BackendClient& client, const std::string& id) {
    Json batch{{"messages", Json::array({Json{{"id", id},
                                              {"user_id", "u1"},
                                              {"session_id", session_},
                                              {"content", "弹幕" + id},
                                              {"timestamp", 1},
                                              {"created_at", "2025-03-07T01:05:01.000Z"},
                                              {"platform", "douyin"}}})},
               {"users", Json::array()}};
    try {
      const auto reply = client.save_danmaku_messages(std::move(batch));
      return reply && reply->ok() ? "ok" : reply ? std::to_string(reply->status) : "logged out";
    } catch (const QueuedWrite&) {
      return "queued";
    } catch (const net::HttpError&) {
      return "failed";
    }
  }

  // The writes the stand-in took, in order, each run of attempts at the same resource as one.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) {
      std::string write = r.method + " " + r.path.substr(4);
      if (out.empty() || out.back() != write) out.push_back(std::move(write));
    }
    return out;
  }

  std::size_t rows(const std::string& table) const {
    return Json::parse(server_->dump_table(table)).size();
  }

  // Lets the sender's back-off run out once it is waiting in it.
  void next_retry() {
    ASSERT_TRUE(clock_.wait_for_waiters(1, 5000ms));
    clock_.advance(1s);
  }

  TempDir dir_;
  common::ManualClock clock_;
  std::unique_ptr<fakes::BackendServer> server_;
  std::string token_;
  std::filesystem::path file_;
  std::unique_ptr<BackendClient> client_;
  Json session_;
  Json viewer_;
};

enum class Fault { status_500, status_503, refusing };

class OutboxFaultTest : public OutboxTest, public ::testing::WithParamInterface<Fault> {
 protected:
  void fault(bool on) {
    switch (GetParam()) {
      case Fault::status_500:
        server_->set_fail_status(on ? std::optional<int>(500) : std::nullopt);
        break;
      case Fault::status_503:
        server_->set_fail_status(on ? std::optional<int>(503) : std::nullopt);
        break;
      case Fault::refusing:
        server_->set_refusing(on);
        break;
    }
  }
};

TEST_P(OutboxFaultTest, LinesAndBatchesLandInOrderOnceTheBackEndIsBack) {
  fault(true);
  const std::string first = GetParam() == Fault::refusing ? "failed" : "500";
  EXPECT_EQ(save_line(*client_, "1"), GetParam() == Fault::status_503 ? "503" : first);
  EXPECT_EQ(save_batch(*client_, "m1"), "queued");
  EXPECT_EQ(save_line(*client_, "2"), "queued");
  EXPECT_EQ(client_->outbox_depth(), 3u);
  EXPECT_EQ(rows("transcripts"), 0u);

  // The sender keeps trying while the fault lasts, and never out of turn.
  next_retry();
  next_retry();
  EXPECT_EQ(client_->outbox_depth(), 3u);

  fault(false);
  next_retry();
  ASSERT_TRUE(wait_until([&] { return client_->outbox_depth() == 0; }));
  EXPECT_EQ(writes(), (std::vector<std::string>{"POST /transcripts", "POST /danmaku/messages",
                                                "POST /transcripts"}));
  const Json lines = Json::parse(server_->dump_table("transcripts"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["item_id"], "transcript_1");
  EXPECT_EQ(lines[1]["item_id"], "transcript_2");
  EXPECT_EQ(rows("danmaku_messages"), 1u);

  // Empty again: the next write goes straight out.
  EXPECT_EQ(save_line(*client_, "3"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Faults, OutboxFaultTest,
                         ::testing::Values(Fault::status_500, Fault::status_503, Fault::refusing),
                         [](const auto& info) {
                           switch (info.param) {
                             case Fault::status_500:
                               return "status_500";
                             case Fault::status_503:
                               return "status_503";
                             case Fault::refusing:
                               return "refusing";
                           }
                           return "unknown";
                         });

TEST_F(OutboxTest, RefusalsLoggedOutCallsAndReadsAreNotKept) {
  for (const int status : {400, 401, 404, 409}) {
    SCOPED_TRACE(status);
    server_->set_fail_status(status);
    EXPECT_EQ(save_line(*client_, std::to_string(status)), std::to_string(status));
    EXPECT_EQ(client_->outbox_depth(), 0u);
  }
  server_->set_fail_status(500);
  // Reads and the session's creation answer nothing to keep for later.
  EXPECT_EQ(client_->sessions_by_month("2025", "3")->status, 500);
  EXPECT_EQ(client_->create_session()->status, 500);
  EXPECT_EQ(client_->create_viewer("观众", session_)->status, 500);
  EXPECT_EQ(client_->outbox_depth(), 0u);

  client_->set_token(std::nullopt);
  EXPECT_EQ(save_line(*client_, "9"), "logged out");
  EXPECT_EQ(client_->outbox_depth(), 0u);

  server_->set_fail_status(std::nullopt);
  clock_.advance(1h);
  EXPECT_EQ(server_->requests_to("POST", "/transcripts").size(), 4u);
}

// Kept: the writes that record the broadcast. Not kept: reads, the calls whose answer is needed
// at once (new session, new viewer), the account's own calls and the user's settings.
TEST_F(OutboxTest, WhichWritesAreKeptWhenTheBackEndFails) {
  struct Case {
    const char* name;
    std::function<void(BackendClient&)> call;
    bool kept;
  };
  const Json s = session_;
  const Json v = viewer_;
  const std::vector<Case> cases = {
      {"update_session", [&](BackendClient& c) { c.update_session(s, 30); }, true},
      {"update_viewer",
       [&](BackendClient& c) {
         c.update_viewer(v, Json{{"is_finished", true}});
       },
       true},
      {"create_transcript",
       [&](BackendClient& c) {
         c.create_transcript(v, "transcript_k", "2025-03-07 09:05:01", "主播", "嗯");
       },
       true},
      {"answer_transcript",
       [&](BackendClient& c) { c.answer_transcript("transcript_k", "嗯", "好"); }, true},
      {"create_bg_history",
       [&](BackendClient& c) { c.create_bg_history(v, "2025/3/7 09:05:01", "零基础", s); }, true},
      {"create_question",
       [&](BackendClient& c) {
         c.create_question("0b9f4c1e-3d2a-4e5f-8a7b-6c5d4e3f2a1b", "怎么学？", v, s);
       },
       true},
      {"answer_question",
       [&](BackendClient& c) {
         c.answer_question("0b9f4c1e-3d2a-4e5f-8a7b-6c5d4e3f2a1b", "answer", "多练");
       },
       true},
      {"create_qa_pair", [&](BackendClient& c) { c.create_qa_pair("在吗？", "在", s, "viewer"); },
       true},
      {"save_danmaku_messages",
       [&](BackendClient& c) {
         c.save_danmaku_messages(Json{{"messages", Json::array()}, {"users", Json::array()}});
       },
       true},
      {"answer_danmaku_message",
       [&](BackendClient& c) { c.answer_danmaku_message("m1", "老师好", "你好"); }, true},
      {"set_danmaku_user_background",
       [&](BackendClient& c) { c.set_danmaku_user_background("u1", "零基础", s); }, true},
      {"create_session", [&](BackendClient& c) { c.create_session(); }, false},
      {"create_viewer", [&](BackendClient& c) { c.create_viewer("观众", s); }, false},
      {"mark_danmaku_user_read",
       [&](BackendClient& c) { c.mark_danmaku_user_read("u1", "2025-03-07T01:05:01.000Z"); },
       false},
      {"put_settings",
       [&](BackendClient& c) {
         c.put_settings(Json{{"app", Json::object()}});
       },
       false},
      {"update_last_login", [&](BackendClient& c) { c.update_last_login(); }, false},
      {"logout", [&](BackendClient& c) { c.logout(1); }, false},
      {"get_settings", [&](BackendClient& c) { c.get_settings(); }, false},
      {"session_viewers", [&](BackendClient& c) { c.session_viewers(s); }, false},
  };
  server_->set_fail_status(500);
  std::size_t kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call(*client_);
    } catch (const QueuedWrite&) {
      EXPECT_TRUE(c.kept);
    }
    if (c.kept) ++kept;
    EXPECT_EQ(client_->outbox_depth(), kept);
  }
}

// Once waiting, a record the back-end refuses with a 4xx is given up and the next one goes; a 401
// refuses the login, not the record: it waits for the next login of the user.
TEST_F(OutboxTest, TheSenderGivesUpARefusedRecordAndWaitsOutARefusedLogin) {
  server_->set_fail_status(500);
  EXPECT_EQ(save_line(*client_, "1"), "500");
  EXPECT_EQ(save_batch(*client_, "m1"), "queued");
  EXPECT_THROW(client_->create_bg_history(viewer_, "2025/3/7 09:05:01", "零基础", session_),
               QueuedWrite);

  server_->set_fail_status(409, "/transcripts");
  next_retry();
  ASSERT_TRUE(wait_until([&] { return client_->outbox_depth() == 0; }));
  EXPECT_EQ(rows("transcripts"), 0u);
  EXPECT_EQ(rows("danmaku_messages"), 1u);
  EXPECT_EQ(rows("bg_history"), 1u);
  EXPECT_EQ(server_->requests_to("POST", "/transcripts").size(), 2u);

  server_->set_fail_status(500);
  EXPECT_EQ(save_line(*client_, "2"), "500");
  server_->set_fail_status(401);
  next_retry();
  ASSERT_TRUE(wait_until([&] { return server_->requests_to("POST", "/transcripts").size() == 4; }));
  ASSERT_TRUE(clock_.wait_for_waiters(1, 5000ms));
  server_->set_fail_status(std::nullopt);
  clock_.advance(1h);
  ASSERT_TRUE(clock_.wait_for_waiters(1, 5000ms));
  EXPECT_EQ(server_->requests_to("POST", "/transcripts").size(), 4u);
  EXPECT_EQ(client_->outbox_depth(), 1u);

  client_->set_token(server_->issue_token("demo"), "1");
  ASSERT_TRUE(wait_until([&] { return client_->outbox_depth() == 0; }));
  const Json lines = Json::parse(server_->dump_table("transcripts"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["item_id"], "transcript_2");
}

TEST_F(OutboxTest, WhatIsLeftGoesAfterARestartOnlyUnderItsOwnLogin) {
  server_->set_refusing(true);
  EXPECT_EQ(save_line(*client_, "1"), "failed");
  EXPECT_EQ(save_batch(*client_, "m1"), "queued");
  client_.reset();
  server_->set_refusing(false);

  client_ = make_client();
  EXPECT_EQ(client_->outbox_depth(), 2u);

  // Another account's token, and a token of this account that nobody vouches for: nothing goes.
  client_->set_token(server_->issue_token("other"), "2");
  ASSERT_TRUE(clock_.wait_for_waiters(1, 5000ms));
  client_->set_token(server_->issue_token("demo"));
  ASSERT_TRUE(clock_.wait_for_waiters(1, 5000ms));
  clock_.advance(1h);
  ASSERT_TRUE(clock_.wait_for_waiters(1, 5000ms));
  EXPECT_EQ(server_->request_count(), 0u);
  EXPECT_EQ(client_->outbox_depth(), 2u);

  // A later login of the same user sends them, with its own token.
  const std::string later = server_->issue_token("demo");
  client_->set_token(later, "1");
  ASSERT_TRUE(wait_until([&] { return client_->outbox_depth() == 0; }));
  const auto lines = server_->requests_to("POST", "/transcripts");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].header("Authorization"), "Bearer " + later);
  EXPECT_EQ(server_->requests_to("POST", "/danmaku/messages").size(), 1u);
  EXPECT_EQ(rows("transcripts"), 1u);
}

TEST_F(OutboxTest, TheSameTokenAfterARestartSendsWithoutAUser) {
  server_->set_fail_status(502);
  EXPECT_EQ(save_line(*client_, "1"), "502");
  client_.reset();
  server_->set_fail_status(std::nullopt);
  client_ = make_client();
  client_->set_token(token_);
  ASSERT_TRUE(wait_until([&] { return client_->outbox_depth() == 0; }));
  EXPECT_EQ(rows("transcripts"), 1u);
}

TEST_F(OutboxTest, PastTheBoundAWriteIsNotKept) {
  client_.reset();
  client_ = make_client(2);
  client_->set_token(token_, "1");
  server_->set_refusing(true);
  EXPECT_EQ(save_line(*client_, "1"), "failed");
  EXPECT_EQ(save_line(*client_, "2"), "queued");
  // No room: it is tried at once rather than dropped unsent, and lost when that fails too.
  EXPECT_EQ(save_line(*client_, "3"), "failed");
  EXPECT_EQ(client_->outbox_depth(), 2u);
  server_->set_refusing(false);
  next_retry();
  ASSERT_TRUE(wait_until([&] { return client_->outbox_depth() == 0; }));
  const Json lines = Json::parse(server_->dump_table("transcripts"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["item_id"], "transcript_2");
}

TEST_F(OutboxTest, FlushSendsAtOnceAndGivesUpAtItsLimit) {
  server_->set_refusing(true);
  EXPECT_EQ(save_line(*client_, "1"), "failed");
  ASSERT_TRUE(clock_.wait_for_waiters(1, 5000ms));

  // Still down: the flush ends at its limit on the clock, and the record stays.
  std::atomic<int> result{-1};
  common::spawn("flush", [&] { result = client_->flush_outbox(5s) ? 1 : 0; });
  ASSERT_TRUE(clock_.wait_for_waiters(2, 5000ms));
  clock_.advance(5s);
  ASSERT_TRUE(wait_until([&] { return result != -1; }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(client_->outbox_depth(), 1u);

  // Back: the flush does not wait out the back-off.
  server_->set_refusing(false);
  EXPECT_TRUE(client_->flush_outbox(std::chrono::milliseconds(kDeadline)));
  EXPECT_EQ(rows("transcripts"), 1u);
}

TEST(OutboxFile, ADamagedFileIsSetAsideAndAFreshOneStarted) {
  TempDir dir;
  const auto file = dir.path() / "outbox.sqlite3";
  {
    std::FILE* f = std::fopen(file.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a database, just some text that is long enough to be looked at", f);
    std::fclose(f);
  }
  OutboxOptions options;
  options.file = file;
  Outbox outbox(options, [](const OutboxRecord&, const std::string&, const net::StopCheck&) {
    return net::HttpResponse{200, {}, "{}", ""};
  });
  EXPECT_EQ(outbox.depth(), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "outbox.sqlite3.broken"));
  EXPECT_TRUE(outbox.push(
      OutboxRecord{0, {"http://x/api", "d", ""}, "POST", "/transcripts", std::string("{}"), 60, 0},
      "test"));
  EXPECT_EQ(outbox.depth(), 1u);
}

TEST(OutboxOwner, OnlyTheTokensDigestIsKept) {
  EXPECT_EQ(OutboxOwner::digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(OutboxRetry, TheWaitDoublesUpToItsCap) {
  OutboxOptions options;
  options.first_retry = 1s;
  options.max_retry = 60s;
  std::vector<long long> waits;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    waits.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(Outbox::retry_delay(options, attempt))
            .count());
  }
  EXPECT_EQ(waits, (std::vector<long long>{1, 2, 4, 8, 16, 32, 60, 60}));
}

}  // namespace
}  // namespace tarnwick::backend
