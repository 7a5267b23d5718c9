// The Douyin connection signature, asked of the front-end page in the main window.
#include <future>

#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::comments::testing {
namespace {

class Signer : public ServiceTest {
 protected:
  Signer() {
    ui::WindowOptions o;
    o.title = "Tarnwick";
    o.url = "http://localhost:5173/";
    window_ = std::dynamic_pointer_cast<ui::HeadlessWindow>(toolkit_.create_window(o));
  }

  // Evaluation blocks, so it never runs on the toolkit's own thread (this one), which turns
  // meanwhile to answer it.
  template <class Fn>
  std::string off_gui_thread(Fn fn) {
    auto answer = std::async(std::launch::async, fn);
    EXPECT_TRUE(
        toolkit_.run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10s));
    return answer.get();
  }

  ui::HeadlessToolkit toolkit_;
  std::shared_ptr<ui::HeadlessWindow> window_;
};

TEST_F(Signer, EvaluatesTheFrontEndFunctionInTheMainWindow) {
  window_->add_script_rule("getDouyinSignature",
                           [](const std::string&) { return ui::eval_value("3f2a-signature"); });
  service().set_window(window_);
  const std::string stub = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(off_gui_thread([&] { return service()._get_frontend_signature(stub); }),
            "3f2a-signature");
  EXPECT_EQ(window_->scripts(),
            (std::vector<std::string>{"window.getDouyinSignature(\"" + stub + "\")"}));

  // Whatever the stub holds stays one string argument.
  window_->clear_calls();
  off_gui_thread([&] { return service()._get_frontend_signature("a\"b\\c\n"); });
  EXPECT_EQ(window_->scripts(),
            (std::vector<std::string>{R"(window.getDouyinSignature("a\"b\\c\n"))"}));
}

TEST_F(Signer, EveryFailureGivesTheEmptyText) {
  struct Case {
    const char* name;
    ui::ScriptAnswer answer;
  };
  const std::vector<Case> cases = {
      {"function missing (undefined)", [](const std::string&) { return ui::eval_value(nullptr); }},
      {"empty answer", [](const std::string&) { return ui::eval_value(""); }},
      {"page throws",
       [](const std::string&) { return ui::eval_error("getDouyinSignature is not a function"); }},
  };
  service().set_window(window_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_->add_script_rule("getDouyinSignature", c.answer);
    EXPECT_EQ(off_gui_thread([&] { return service()._get_frontend_signature("stub"); }), "");
  }
  service().set_window(nullptr);
  EXPECT_EQ(off_gui_thread([&] { return service()._get_frontend_signature("stub"); }), "");
}

TEST_F(Signer, SignatureForARoomSignsItsStub) {
  window_->add_script_rule("getDouyinSignature",
                           [](const std::string& script) { return ui::eval_value(script); });
  service().set_window(window_);
  // md5 of the parameter text with this room and viewer-device id.
  const std::string expected = R"(window.getDouyinSignature("e0194fce57533931db3f89b131148b5d"))";
  EXPECT_EQ(off_gui_thread([&] {
              return service().get_douyin_signature("7318000000000000001", "7512345678901234567");
            }),
            expected);
}

}  // namespace
}  // namespace tarnwick::comments::testing
