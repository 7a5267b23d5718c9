#include "bridge/method_table.hpp"

#include <stdexcept>

#include "common/json_text.hpp"

namespace tarnwick::bridge {

void MethodTable::add(MethodSpec spec) {
  if (index_.count(spec.name)) throw std::logic_error("duplicate bridge method: " + spec.name);
  bool seen_default = false;
  for (const auto& p : spec.params) {
    if (p.default_value) {
      seen_default = true;
    } else if (seen_default) {
      throw std::logic_error("required parameter after a default in " + spec.name);
    }
  }
  index_[spec.name] = methods_.size();
  methods_.push_back(std::move(spec));
}

bool MethodTable::has(const std::string& name) const { return index_.count(name) != 0; }

const MethodSpec* MethodTable::find(const std::string& name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &methods_[it->second];
}

std::vector<std::string> MethodTable::method_names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& m : methods_) names.push_back(m.name);
  return names;
}

std::vector<Json> MethodTable::complete_args(const MethodSpec& spec, const Json& args) {
  std::vector<Json> given;
  if (args.is_array()) {
    given.assign(args.begin(), args.end());
  } else if (!args.is_null()) {
    throw CallError(spec.name + ": arguments must be a list");
  }
  if (given.size() > spec.params.size()) {
    throw CallError(spec.name + "() takes " + std::to_string(spec.params.size()) +
                    " arguments but " + std::to_string(given.size()) + " were given");
  }
  for (std::size_t i = given.size(); i < spec.params.size(); ++i) {
    const Param& p = spec.params[i];
    if (!p.default_value) {
      throw CallError(spec.name + "() missing required argument: '" + p.name + "'");
    }
    given.push_back(*p.default_value);
  }
  return given;
}

Json MethodTable::call(const std::string& method, const Json& args) {
  const MethodSpec* spec = find(method);
  if (!spec) throw CallError("unknown method: " + method);
  // Completing the list copies the arguments, and copies recurse once per level.
  if (common::nests_deeper_than(args, kMaxArgumentDepth)) {
    throw CallError(method + ": arguments nest more than " + std::to_string(kMaxArgumentDepth) +
                    " levels deep");
  }
  return spec->handler(complete_args(*spec, args));
}

}  // namespace tarnwick::bridge
