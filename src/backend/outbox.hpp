// Writes to the back-end that did not land (the network was down, the back-end answered 5xx) are
// kept here, in a small SQLite file, and sent again in the order they were made until they land
// or the back-end refuses them with a 4xx. The file outlives the process, so a crash or a closed
// window loses nothing: the next start sends what is left.
//
// A record is only ever sent under the login it was made under: the same back-end address, and
// either the very token it was made with or a later token of the same user (when the user is
// known for both). Records of another account wait, untouched, until that account logs in again.
// The token itself never reaches the file, only its SHA-256 digest, so a record can be matched to
// a login without the file being a credential.
//
// One sender thread per outbox sends the records of the current login, oldest first, and waits
// with back-off (on the replaceable clock) after each failed attempt. Delivery is at least once:
// an answer lost after the back-end stored the write sends it again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/tasks.hpp"
#include "net/http_client.hpp"

namespace tarnwick::backend {

// Whom a record belongs to.
struct OutboxOwner {
  std::string server_url;
  std::string token_digest;  // SHA-256 of the token, lower-case hex
  std::string user_id;       // empty when the login did not say

  // The token's digest, as stored.
  static std::string digest(const std::string& token);
};

struct OutboxRecord {
  std::int64_t seq = 0;
  OutboxOwner owner;
  std::string method;
  std::string path;  // appended to the owner's server address
  std::optional<std::string> body;
  double timeout_seconds = 60;
  std::int64_t created_ms = 0;  // system time of the write
};

struct OutboxOptions {
  std::filesystem::path file;
  // Past either bound a new write is not kept (and is lost as before the outbox existed).
  std::size_t max_records = 20000;
  std::size_t max_bytes = 64u * 1024u * 1024u;
  // Waits between attempts: the first, doubling up to the last.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{60000};
  const common::Clock* clock = nullptr;  // the real clock when null
};

// What the sender needs to carry one record: the record and the token to send it with. Throws
// net::HttpError on a transport failure; `stop` ends a call in flight when the outbox closes.
using OutboxDeliver = std::function<net::HttpResponse(
    const OutboxRecord& record, const std::string& token, const net::StopCheck& stop)>;

class Outbox {
 public:
  // Opens (or creates) the file and starts the sender. A file that cannot be read as an outbox
  // is moved aside and a fresh one is started. Throws when no file can be opened at all.
  Outbox(OutboxOptions options, OutboxDeliver deliver);
  ~Outbox();  // stops the sender (a call in flight is cancelled) and closes the file
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The login whose records the sender sends; none while logged out.
  void set_login(std::optional<std::string> server_url, std::optional<std::string> token,
                 std::string user_id);

  // Keeps a write for later. False when the bounds leave no room (it is then not kept).
  // `after_failure`: the write was just tried and failed, so the first retry waits a back-off;
  // false for a write put behind others unsent.
  bool push(const OutboxRecord& record, const std::string& why, bool after_failure = true);
  // Called with the depth when the outbox turns from empty to holding writes, and with 0 when the
  // last one has landed or been refused; on the thread that changed it, outside the outbox's lock.
  void set_listener(std::function<void(std::size_t)> listener);
  // Records waiting for this owner (those a new write of the owner must queue behind).
  std::size_t depth_for(const OutboxOwner& owner) const;
  // Every record waiting, whoever it belongs to.
  std::size_t depth() const;

  // Tries the current login's records at once, without waiting out the back-off, and waits at
  // most `limit` on the outbox's clock for them to land. True when none is left.
  bool flush(common::Clock::duration limit);

  // How long the sender waits after a failed attempt, once `attempt` attempts in a row failed.
  static std::chrono::milliseconds retry_delay(const OutboxOptions& options, int attempt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::backend
