#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "identity/credentials.h"
#include "platform/lifetime.h"
#include "platform/main_loop.h"
#include "platform/secret_text.h"
#include "platform/secret_store.h"
#include "platform/task_queue.h"

namespace rh {

// Turns a new connection password into a new record, off the main thread: a fresh salt, the
// verifier derived from the password, the keyring item updated. The password is wiped as soon as
// it is no longer needed. Destroying the job drops its result.
class PasswordJob {
public:
    // The new record, or the owner-facing text of the first failure (the old record stays).
    using Done = std::function<void(std::optional<Credentials> record, const std::string& failure)>;

    PasswordJob(MainLoop& loop, TaskQueueFactory& queues, SecretStore& store);
    PasswordJob(const PasswordJob&) = delete;
    PasswordJob& operator=(const PasswordJob&) = delete;

    // Derives and stores a record for `password` that keeps `old`'s device key; `done` follows
    // on the main thread. One job at a time.
    void start(SecretText password, const Credentials& old, Done done);

private:
    MainLoop& loop_;
    TaskQueueFactory& queues_;
    SecretStore& store_;
    std::shared_ptr<TaskQueue> queue_;
    Lifetime lifetime_;
};

}  // namespace rh
