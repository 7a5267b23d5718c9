#include "ui/bridge_host.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/url/parse.hpp>

#include "common/text.hpp"
#include "common/worker_pool.hpp"

namespace tarnwick::ui {

namespace {

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// Page texts can carry anything; a reply must still be sendable.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string random_token() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string token;
  for (int i = 0; i < 32; ++i) token.push_back("0123456789abcdef"[digit(device)]);
  return token;
}

// Copying and writing JSON values recurses once per level, so a page's call nested deeper than
// any real one could end a worker thread's stack; such a call is refused before it is parsed.
constexpr int kMaxCallNesting = 512;

bool nesting_within(std::string_view text, int limit) {
  if (text.empty()) return true;
  int depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  // A string is skipped to its closing quote at once: calls carry long texts (frames of
  // comments), and memchr goes through them many bytes at a time.
  const char* backslash = static_cast<const char*>(std::memchr(p, '\\', text.size()));
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      for (;;) {
        const auto* quote =
            static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (quote == nullptr) return true;  // unterminated: the parser refuses it
        while (backslash != nullptr && backslash < p) {
          backslash = static_cast<const char*>(
              std::memchr(backslash + 1, '\\', static_cast<std::size_t>(end - backslash - 1)));
        }
        if (backslash == nullptr || backslash > quote) {
          p = quote + 1;
          break;
        }
        if (end - backslash < 2) return true;
        p = backslash + 2;  // the escaped character, a quote or not, stays in the string
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "null";
  const auto scheme = common::ascii_lower(parsed->scheme());
  if (scheme == "blob") return origin_of(std::string_view(parsed->encoded_path()));
  if (scheme == "file" || scheme == "data" || scheme == "about" || scheme == "javascript") {
    return "null";
  }
  if (!parsed->has_authority()) return "null";
  const auto host = common::ascii_lower(parsed->host());
  if (host.empty()) return "null";
  std::string origin = scheme + "://" + host;
  const std::string_view port = parsed->port();
  if (!port.empty()) {
    // "http://a:080" names the same origin as "http://a"
    const auto digits = port.find_first_not_of('0');
    const auto canonical =
        digits == std::string_view::npos ? std::string_view("0") : port.substr(digits);
    if (canonical != default_port(scheme)) origin += ":" + std::string(canonical);
  }
  return origin;
}

bool origin_allowed(const std::vector<std::string>& allowed, std::string_view origin) {
  if (allowed.empty()) return true;
  for (const auto& entry : allowed) {
    if (entry == "null") {
      if (origin == "null") return true;
      continue;
    }
    const auto normal = origin_of(entry);
    if (normal != "null" && normal == origin) return true;
  }
  return false;
}

ParsedCall parse_call_message(std::string_view text) {
  ParsedCall out;
  if (!nesting_within(text, kMaxCallNesting)) {
    out.error = "malformed bridge call: nested too deeply";
    return out;
  }
  auto message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    out.error = "malformed bridge call: not JSON";
    return out;
  }
  if (!message.is_object()) {
    out.error = "malformed bridge call: not an object";
    return out;
  }
  const auto id = message.find("id");
  if (id == message.end() || !(id->is_number() || id->is_string())) {
    out.error = "malformed bridge call: no id";
    return out;
  }
  out.id = *id;
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    out.error = "malformed bridge call: no method name";
    return out;
  }
  auto args = message.find("args");
  if (args == message.end() || !args->is_array()) {
    out.error = "malformed bridge call: arguments are not a list";
    return out;
  }
  BridgeCall call;
  call.id = out.id;
  call.method = method->get<std::string>();
  // Moved: a page's arguments may be large (a frame of comments).
  call.args = std::move(*args);
  if (const auto token = message.find("token"); token != message.end() && token->is_string()) {
    call.token = token->get<std::string>();
  }
  out.call = std::move(call);
  return out;
}

BridgeReply BridgeReply::success(Json id, Json result) {
  BridgeReply reply;
  reply.id = std::move(id);
  reply.ok = true;
  reply.result = std::move(result);
  return reply;
}

BridgeReply BridgeReply::failure(Json id, std::string error) {
  BridgeReply reply;
  reply.id = std::move(id);
  reply.error = std::move(error);
  return reply;
}

std::string BridgeReply::to_text() const {
  Json text = Json::object();
  text["id"] = id;
  if (ok) {
    text["result"] = result;
  } else {
    text["error"] = error;
  }
  return dump(text);
}

std::string bridge_init_script(const std::vector<std::string>& methods, std::string_view token,
                               std::string_view channel) {
  // The page may replace globals later; everything the calls need is taken now.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  var methods = @METHODS@;
  var token = @TOKEN@;
  var send = null;
  try { send = (@CHANNEL@); } catch (e) { send = null; }
  var stringify = JSON.stringify, parse = JSON.parse, PromiseCtor = Promise, ErrorCtor = Error;
  var slice = Array.prototype.slice, has = Object.prototype.hasOwnProperty;
  var nextId = 1;
  function reason(e) { return e && e.message ? String(e.message) : String(e); }
  function call(method, args) {
    return new PromiseCtor(function (resolve, reject) {
      if (typeof send !== 'function') { reject(new ErrorCtor('bridge channel unavailable')); return; }
      var text, sent;
      try {
        text = stringify({id: nextId++, method: method, args: args, token: token});
      } catch (e) {
        reject(new ErrorCtor('bridge arguments are not JSON: ' + reason(e)));
        return;
      }
      try { sent = send(text); } catch (e) { reject(new ErrorCtor(reason(e))); return; }
      PromiseCtor.resolve(sent).then(function (replyText) {
        var reply = null;
        try { reply = parse(replyText); } catch (e) { reply = null; }
        if (!reply || typeof reply !== 'object') { reject(new ErrorCtor('bridge gave no answer')); return; }
        if (has.call(reply, 'error')) { reject(new ErrorCtor(String(reply.error))); return; }
        resolve(has.call(reply, 'result') && reply.result !== undefined ? reply.result : null);
      }, function (e) { reject(new ErrorCtor(reason(e))); });
    });
  }
  var api = {};
  methods.forEach(function (name) {
    api[name] = function () { return call(name, slice.call(arguments)); };
  });
  var host = {api: api, ready: false};
  window.tarnwick = host;
  function announce() {
    host.ready = true;
    window.dispatchEvent(new Event('tarnwickready'));
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', announce, {once: true});
  } else {
    announce();
  }
})();
)JS";
  std::string script(kScript);
  const auto replace = [&script](std::string_view key, const std::string& value) {
    const auto at = script.find(key);
    script.replace(at, key.size(), value);
  };
  Json names = Json::array();
  for (const auto& name : methods) names.push_back(name);
  // ensure_ascii keeps U+2028 and friends from ending a JavaScript line early
  replace("@METHODS@", names.dump(-1, ' ', true, Json::error_handler_t::replace));
  replace("@TOKEN@", Json(std::string(token)).dump());
  replace("@CHANNEL@", std::string(channel));
  return script;
}

struct BridgeHost::State {
  std::shared_ptr<BridgeObject> bridge;
  std::vector<std::string> methods;
  std::vector<std::string> allowed_origins;
  PostToGui post_to_gui;
  // Lets the host tell its own init script's calls from those of frames that never received it.
  std::string token;
  std::mutex mutex;
  std::set<std::string> warned;

  void refuse(const std::string& page_origin, const std::string& why) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      first = warned.insert(why + "\n" + page_origin).second;
    }
    if (first) spdlog::warn("Bridge 拒绝调用（{}）: {}", why, page_origin);
  }

  BridgeReply answer(const std::string& message, const std::string& page_origin) {
    auto parsed = parse_call_message(message);
    if (!parsed.call) {
      if (parsed.id.is_null()) {
        spdlog::warn("Bridge 丢弃无法识别的调用消息: {}", parsed.error);
      } else {
        spdlog::warn("Bridge 调用消息无效: {}", parsed.error);
      }
      return BridgeReply::failure(parsed.id, parsed.error);
    }
    auto& call = *parsed.call;
    if (!origin_allowed(allowed_origins, page_origin)) {
      refuse(page_origin, "页面来源不在允许列表中");
      return BridgeReply::failure(call.id, std::string(kBridgeRefused));
    }
    if (call.token != token) {
      refuse(page_origin, "调用不是来自注入的页面脚本");
      return BridgeReply::failure(call.id, std::string(kBridgeRefused));
    }
    if (std::find(methods.begin(), methods.end(), call.method) == methods.end()) {
      spdlog::warn("Bridge 未知方法: {}", call.method);
      return BridgeReply::failure(call.id, std::string(kUnknownMethodPrefix) + call.method);
    }
    try {
      return BridgeReply::success(call.id, bridge->call(call.method, call.args));
    } catch (const std::exception& e) {
      spdlog::error("Bridge 方法 {} 调用失败: {}", call.method, e.what());
      return BridgeReply::failure(call.id, e.what());
    } catch (...) {
      spdlog::error("Bridge 方法 {} 调用失败", call.method);
      return BridgeReply::failure(call.id, "unknown error");
    }
  }
};

BridgeHost::BridgeHost(std::shared_ptr<BridgeObject> bridge,
                       std::vector<std::string> allowed_origins, PostToGui post_to_gui)
    : state_(std::make_shared<State>()) {
  state_->methods = bridge ? bridge->method_names() : std::vector<std::string>{};
  state_->bridge = std::move(bridge);
  state_->allowed_origins = std::move(allowed_origins);
  state_->post_to_gui = std::move(post_to_gui);
  state_->token = random_token();
}

const std::vector<std::string>& BridgeHost::methods() const { return state_->methods; }

std::string BridgeHost::init_script(std::string_view channel) const {
  return bridge_init_script(state_->methods, state_->token, channel);
}

std::string BridgeHost::call_message(const Json& id, const std::string& method,
                                     const Json& args) const {
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  message["args"] = args.is_array() ? args : Json::array();
  message["token"] = state_->token;
  return dump(message);
}

bool BridgeHost::allows(std::string_view page_origin) const {
  return origin_allowed(state_->allowed_origins, page_origin);
}

namespace {

// Every window's calls share one pool: the hooked live page forwards calls many times a second,
// and a thread for each would be started and ended as often, each leaving memory in the
// allocator. Calls still overlap up to its bound, so a long one (a download, a workflow stream)
// holds up neither the GUI nor other calls. Never destroyed: its workers are background threads
// like any other.
common::WorkerPool& call_pool() {
  static common::WorkerPool* const pool = new common::WorkerPool(
      "bridge-call",
      {.max_workers = 64, .max_queued = 10000, .keep_idle = std::chrono::seconds(30)});
  return *pool;
}

}  // namespace

void BridgeHost::dispatch(std::string message, const std::string& page_origin, Respond respond) {
  // Everything past this point may be slow (large arguments, the method itself), so none of it
  // runs on the GUI thread that hands the message in.
  auto state = state_;
  auto text = std::make_shared<const std::string>(std::move(message));
  auto deliver = [state, respond](BridgeReply reply) {
    state->post_to_gui([respond, reply = std::move(reply)]() { respond(reply); });
  };
  if (!call_pool().submit(
          [state, text, page_origin, deliver]() { deliver(state->answer(*text, page_origin)); })) {
    spdlog::error("Bridge 无法安排调用：等待的调用过多，或调用线程无法启动");
    deliver(BridgeReply::failure(parse_call_message(*text).id, "bridge busy"));
  }
}

}  // namespace tarnwick::ui
