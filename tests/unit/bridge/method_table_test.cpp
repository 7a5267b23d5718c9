#include <gtest/gtest.h>

#include "bridge/method_table.hpp"

namespace tarnwick::bridge {
namespace {

MethodTable sample() {
  MethodTable t;
  t.add({"echo",
         {required("a"), optional("b", 7), optional("c")},
         [](const std::vector<Json>& args) -> Json { return Json(args); }});
  t.add({"nothing", {}, [](const std::vector<Json>&) -> Json { return nullptr; }});
  t.add({"boom", {}, [](const std::vector<Json>&) -> Json { throw std::runtime_error("炸了"); }});
  return t;
}

TEST(MethodTable, TrailingArgumentsTakeTheirDefaults) {
  MethodTable t = sample();
  EXPECT_EQ(t.call("echo", Json::array({1})), Json::array({1, 7, nullptr}));
  EXPECT_EQ(t.call("echo", Json::array({1, 2})), Json::array({1, 2, nullptr}));
  EXPECT_EQ(t.call("echo", Json::array({1, 2, "x"})), Json::array({1, 2, "x"}));
  // An explicit null is a value, not a missing argument.
  EXPECT_EQ(t.call("echo", Json::array({1, nullptr})), Json::array({1, nullptr, nullptr}));
  EXPECT_TRUE(t.call("nothing", nullptr).is_null());
}

TEST(MethodTable, BadCallsAreErrorsNotCrashes) {
  MethodTable t = sample();
  EXPECT_THROW(t.call("echo", Json::array()), CallError);              // required missing
  EXPECT_THROW(t.call("echo", Json::array({1, 2, 3, 4})), CallError);  // too many
  EXPECT_THROW(t.call("missing", Json::array()), CallError);           // unknown name
  EXPECT_THROW(t.call("echo", Json::object({{"a", 1}})), CallError);   // not a list
  EXPECT_THROW(t.call("boom", Json::array()), std::runtime_error);     // escapes to the page
}

TEST(MethodTable, RegistrationRules) {
  MethodTable t = sample();
  EXPECT_EQ(t.method_names(), (std::vector<std::string>{"echo", "nothing", "boom"}));
  EXPECT_THROW(t.add({"echo", {}, nullptr}), std::logic_error);
  EXPECT_THROW(t.add({"bad", {optional("a"), required("b")}, nullptr}), std::logic_error);
}

}  // namespace
}  // namespace tarnwick::bridge
