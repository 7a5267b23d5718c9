// What every backend shares about exposing a BridgeObject to pages: the script that builds
// `window.tarnwick` in the page, the call protocol, the origin check and the dispatch of calls
// to worker threads. A backend only supplies the native message channel and a way onto its GUI
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit.hpp"

namespace tarnwick::ui {

// The origin of a page address: "scheme://host[:port]" with scheme and host in lower case and
// the scheme's default port left out; "null" for file:, data:, about: and anything without a
// host. A blob: address has the origin of the address inside it.
std::string origin_of(std::string_view url);

// Whether a page of `origin` (as origin_of gives it) may use a bridge limited to `allowed`.
// An empty list allows every page. Entries are normalised like origin_of ("HTTPS://A.b:443/"
// matches "https://a.b"); the entry "null" allows pages without an origin, and an entry that is
// not an origin allows nothing.
bool origin_allowed(const std::vector<std::string>& allowed, std::string_view origin);

// A page's call, as the init script posts it: {"id", "method", "args", "token"}.
struct BridgeCall {
  Json id;
  std::string method;
  Json args;  // always an array
  std::string token;
};

// Outcome of reading a call message: `call` when it is well formed; otherwise `error` says why
// and `id` holds the message's id when one could be found (null otherwise).
struct ParsedCall {
  std::optional<BridgeCall> call;
  Json id;
  std::string error;
};
ParsedCall parse_call_message(std::string_view text);

// The answer to one call. `id` is null when the message carried none (a backend that matches
// replies to calls by id drops such a reply).
struct BridgeReply {
  Json id;
  bool ok = false;
  Json result;        // when ok (null for absent)
  std::string error;  // when not ok

  static BridgeReply success(Json id, Json result);
  static BridgeReply failure(Json id, std::string error);
  // The text the init script reads: {"id":…,"result":…} or {"id":…,"error":"…"}.
  std::string to_text() const;
};

// Rejection messages the page sees.
inline constexpr std::string_view kBridgeRefused = "bridge not available to this page";
inline constexpr std::string_view kUnknownMethodPrefix = "unknown method: ";

// The script a backend injects at document start (top frame) into every page of a window with a
// bridge. `channel` is a JavaScript expression, evaluated once when the script starts, giving a
// function that takes a call message text and returns a Promise of the reply text.
// The script defines `window.tarnwick.api` (one Promise-returning function per method) before the
// page's own scripts run; once the document is parsed it sets `window.tarnwick.ready = true` and
// dispatches `tarnwickready` on `window` (at once when injected into an already parsed document).
std::string bridge_init_script(const std::vector<std::string>& methods, std::string_view token,
                               std::string_view channel);

// One per window with a bridge.
class BridgeHost {
 public:
  // Runs a function on the backend's GUI thread; callable from any thread.
  using PostToGui = std::function<void(std::function<void()>)>;
  // Receives the reply on the GUI thread.
  using Respond = std::function<void(const BridgeReply&)>;

  BridgeHost(std::shared_ptr<BridgeObject> bridge, std::vector<std::string> allowed_origins,
             PostToGui post_to_gui);

  // The init script for this window (its method names and its token).
  std::string init_script(std::string_view channel) const;
  // A well-formed call message for this window, as the init script would post it.
  std::string call_message(const Json& id, const std::string& method, const Json& args) const;

  bool allows(std::string_view page_origin) const;

  // Answers one message posted by a page of `page_origin`; returns at once. `respond` runs
  // exactly once, always on the GUI thread (through post_to_gui), never inside dispatch itself.
  // The method runs on a worker thread of a pool shared by every window; calls overlap up to
  // the pool's bound (64 running), later ones wait their turn in arrival order, and past 10,000
  // waiting a call is answered "bridge busy".
  void dispatch(std::string message, const std::string& page_origin, Respond respond);

  const std::vector<std::string>& methods() const;

 private:
  // Shared with calls in flight, which may outlive the host (a window destroyed mid-call).
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::ui
