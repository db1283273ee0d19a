/*
 * Settles whether a controller may come in, by an alert to the owner or by an immediate yes. The
 * open question is a shared callable that OwnerAlert owns and the alert's handler holds only
 * weakly: it is emptied when answered and gone once the prompt is destroyed, so both ends can tell
 * whether the question is still open.
 */
#include "pairing/consent_prompt.h"

#include <string>
#include <utility>

#include "texts/owner_texts.h"

namespace rh {
namespace {

std::string words(Text which) { return std::string(text(which)); }

class OwnerAlert final : public ConsentPrompt {
public:
    OwnerAlert(HostView& view, const ConsentPrompter::Request& request, ConsentPrompter::Answer answer)
        : view_(view), answer_(std::make_shared<ConsentPrompter::Answer>(std::move(answer))) {
        HostView::Alert alert;
        alert.message = words(Text::consentQuestion);
        alert.informative = words(request.control ? Text::consentWithControl : Text::consentViewOnly);
        alert.buttons = {words(Text::refuse), words(request.control ? Text::allowViewAndControl : Text::allowView)};
        view_.showWindow();
        id_ = view_.presentAlert(alert, [pending = std::weak_ptr<ConsentPrompter::Answer>(answer_)](int response) {
            const auto waiting = pending.lock();
            if (!waiting || !*waiting) return;
            // Answered once; the second button lets the controller in, anything else refuses.
            auto given = std::exchange(*waiting, nullptr);
            given(response == 1);
        });
    }

    ~OwnerAlert() override {
        // Withdrawn: the alert ends without an answer reaching anyone.
        const bool open = answer_ && *answer_;
        // Let go before the dismissal, so a handler run by it finds nothing to answer.
        answer_.reset();
        if (open) view_.dismissAlert(id_);
    }

private:
    HostView& view_;
    std::shared_ptr<ConsentPrompter::Answer> answer_;
    int id_ = 0;
};

}  // namespace

std::unique_ptr<ConsentPrompt> OwnerConsentPrompter::ask(const Request& request, Answer answer) {
    return std::make_unique<OwnerAlert>(view_, request, std::move(answer));
}

std::unique_ptr<ConsentPrompt> UnattendedConsent::ask(const Request&, Answer answer) {
    // Runs before the caller has any handle; the null returned means there is nothing to withdraw.
    answer(true);
    return nullptr;
}

}  // namespace rh
