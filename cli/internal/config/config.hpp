// The one local configuration file: where it lives, what it may hold, and how it
// is changed safely while several runs of the program (a shell, a background
// proxy agent, a script) refresh or replace the stored credential at once.
//
// Reads take no lock. Every change goes through update(), which holds a lock
// directory beside the file ("<path>.lock", created atomically by mkdir) and
// replaces the file through a rename, so a reader never sees a half-written file.
// A lock left behind by a run that died is taken over once it is old enough.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"

namespace vorn::config {

struct Session {
  std::string access_token;
  std::string refresh_token;
  std::string organization_id;
  std::string session_id;

  // All four fields are non-blank after trimming.
  bool valid() const;

  friend bool operator==(const Session&, const Session&) = default;
};

// Holds either an API key or a session, never both. A loaded File always has a
// base URL: the built-in default endpoint when the file names none.
struct File {
  std::string base_url;
  std::string api_key;
  std::optional<Session> session;

  friend bool operator==(const File&, const File&) = default;
};

// The configuration file's path: $XDG_CONFIG_HOME/velkin, else $APPDATA/Velkin,
// else <home>/.config/velkin, each followed by config.json.
Result<std::string> path(const Env& env);

// Reads and validates the file without taking the lock. A missing file is no
// credential and the default base URL.
//
// Decoding is strict about types: a member of the wrong type is invalid JSON.
// A null member counts as absent (a null "session" is no session, a null string
// member is empty), member names match exactly, and unknown members are ignored.
Result<File> load(const Env& env);

// Under the lock: loads the file, hands it to `change` and saves what it returns.
// An error from load() or from `change` is returned and nothing is written. The
// change runs while the lock is held, so it may take its time (a network call);
// every other update waits for it.
Status update(const Env& env, const std::function<Result<File>(File)>& change);
// The same, with the wait for the lock ended by the context (its error, nothing
// written); a command passes its own context.
Status update(const Context& ctx, const Env& env, const std::function<Result<File>(File)>& change);

// How long the lock is waited for and when an abandoned one is taken over.
struct LockTimings {
  std::chrono::milliseconds stale_age{30'000};
  std::chrono::milliseconds wait_limit{30'000};
  std::chrono::milliseconds poll{25};
};

// The timings in force; tests shorten them so that none waits half a minute.
LockTimings lock_timings();
void set_lock_timings_for_testing(const LockTimings& timings);

}  // namespace vorn::config
