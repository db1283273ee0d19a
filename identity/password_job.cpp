/*
 * Derives and stores a new password record on a queue and brings the outcome back through the main
 * loop. start binds the callback to lifetime_, the queued task runs derive, and a second post
 * hands over the result.
 */
#include "identity/password_job.h"

#include "platform/secret_text.h"
#include "identity/security_tools.h"
#include "texts/host_error.h"

namespace rh {
namespace {

// On success failure stays untouched; on an exception it receives the message and the result is
// empty. The password is wiped on both ways out.
std::optional<Credentials> derive(SecretText& password, const Credentials& old, SecretStore& store,
                                  std::string& failure) {
    try {
        const Bytes salt = SecurityTools::random(16);
        Credentials record{old.key, SecurityTools::hex(salt),
                           SecurityTools::hex(SecurityTools::verifier(password.view(), salt))};
        password.wipe();
        record.validate();
        std::string stored = record.toJSON();
        const auto error = store.update(stored);
        // The encoded text holds the verifier, so it is wiped before a store error can throw.
        wipe(stored);
        if (error) throw IdentityKeyring::failure(*error);
        return record;
    } catch (const HostError& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    password.wipe();
    return std::nullopt;
}

}  // namespace

PasswordJob::PasswordJob(MainLoop& loop, TaskQueueFactory& queues, SecretStore& store)
    : loop_(loop), queues_(queues), store_(store) {}

void PasswordJob::start(SecretText password, const Credentials& old, Done done) {
    // Made at the first start and kept for later ones.
    if (!queue_) queue_ = queues_.makeQueue("com.velmorasolen.remote.host.password");
    auto finished = lifetime_.bind([done = std::move(done)](std::optional<Credentials> record, std::string failure) {
        done(std::move(record), failure);
    });
    // The task captures no this, only copies and references to the loop and the store, which must
    // outlive it.
    queue_->post([&loop = loop_, &store = store_, old, password = std::move(password), finished]() mutable {
        std::string failure;
        auto record = derive(password, old, store, failure);
        loop.post([finished, record = std::move(record), failure = std::move(failure)]() mutable {
            finished(std::move(record), std::move(failure));
        });
    });
}

}  // namespace rh
