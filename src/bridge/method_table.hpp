// The bridge's methods by name: arity, defaults and the handler each one reaches.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/toolkit.hpp"

namespace tarnwick::bridge {

using Json = nlohmann::ordered_json;

struct Param {
  std::string name;
  // A trailing argument the page leaves out takes this value; without one it is required.
  std::optional<Json> default_value;
};

inline Param required(std::string name) { return Param{std::move(name), std::nullopt}; }
inline Param optional(std::string name, Json default_value = nullptr) {
  return Param{std::move(name), std::move(default_value)};
}

// Receives the arguments completed with their defaults, one per Param.
using Handler = std::function<Json(const std::vector<Json>& args)>;

struct MethodSpec {
  std::string name;
  std::vector<Param> params;
  Handler handler;
};

// A bad argument list (too many, or a required one missing) or an unknown method.
class CallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MethodTable : public ui::BridgeObject {
 public:
  // No page sends data nested deeper; a deeper argument list is refused before it is touched.
  static constexpr std::size_t kMaxArgumentDepth = 64;

  // Throws std::logic_error on a duplicate name or a required parameter after a defaulted one.
  void add(MethodSpec spec);

  bool has(const std::string& name) const;
  const MethodSpec* find(const std::string& name) const;
  // Names in registration order.
  std::vector<std::string> method_names() const override;
  // `args` is the page's argument array (absent or null counts as none).
  Json call(const std::string& method, const Json& args) override;

  // Completes an argument list with defaults; throws CallError.
  static std::vector<Json> complete_args(const MethodSpec& spec, const Json& args);

 private:
  std::vector<MethodSpec> methods_;
  std::map<std::string, std::size_t> index_;
};

}  // namespace tarnwick::bridge
