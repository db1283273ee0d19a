#pragma once

#include <functional>
#include <memory>

#include "platform/host_view.h"

namespace rh {

// One question to the owner about one pairing. Destroying it withdraws the question, and its
// answer never comes afterwards.
class ConsentPrompt {
public:
    virtual ~ConsentPrompt() = default;
};

// Asks whether an authenticated controller may come in.
class ConsentPrompter {
public:
    struct Request {
        bool control = false;  // the controller would also get keyboard and mouse
    };
    // Runs once, on the main thread, unless the prompt is destroyed first.
    using Answer = std::function<void(bool allowed)>;

    virtual ~ConsentPrompter() = default;
    // Whether a person answers (and the controller is told it must wait), or the answer is given
    // at once.
    virtual bool asksOwner() const = 0;
    // Puts the question; the handle is the question's life. An answer given at once runs before
    // ask returns.
    virtual std::unique_ptr<ConsentPrompt> ask(const Request& request, Answer answer) = 0;
};

// The owner answers in an alert on the host's window, which is brought to the front for it.
class OwnerConsentPrompter final : public ConsentPrompter {
public:
    explicit OwnerConsentPrompter(HostView& view) : view_(view) {}
    bool asksOwner() const override { return true; }
    std::unique_ptr<ConsentPrompt> ask(const Request& request, Answer answer) override;

private:
    HostView& view_;
};

// Unattended access: every authenticated controller is let in at once.
class UnattendedConsent final : public ConsentPrompter {
public:
    bool asksOwner() const override { return false; }
    std::unique_ptr<ConsentPrompt> ask(const Request& request, Answer answer) override;
};

}  // namespace rh
