/*
 * Takes an authenticated pairing from the owner's question to a running capture, and tears it down
 * again. confirm puts up the alert, whose answer leads to approve or endPairing; approve only
 * sends the consent, and capture starts once handleAccepted sees the same offer and control come
 * back. The steps share pairing_, which endPairing clears.
 */
#include "host/host_error.h"
#include "host/remote_host.h"
#include "relay/relay_messages.h"

namespace rh {

void RemoteHost::approve(const std::string& offer) {
    if (!currentOffer(offer) || !pairing_.pairing->authenticated || pairing_.pairing->consentSent) return;
    Pairing pairing = *pairing_.pairing;
    pairing.consentSent = true;
    // Control needs both the window's setting and the accessibility permission. The result is
    // stored because handleAccepted compares it: with the permission missing, false is sent and an
    // acceptance carrying true is ignored.
    pairing.control = window_.control && platform_.permissions.accessibilityTrusted();
    pairing_.pairing = pairing;
    pairDeadline(offer, 15);
    send({{"type", "consent"}, {"offer", offer}, {"allow", true}, {"control", pairing.control}});
    setState("正在建立连接", "已允许本次连接，等待中转服务器确认。尚未共享屏幕。");
}

void RemoteHost::confirm(const std::string& offer) {
    send({{"type", "awaiting-consent"}, {"offer", offer}});
    pairDeadline(offer, 90);
    showWindow();
    HostView::Alert alert;
    alert.message = "允许已验证密码的控制端连接？";
    if (window_.control) {
        alert.informative =
            "对方已证明持有连接密码，请核对接收人。本次将查看主显示器并控制键盘鼠标。你可随时结束连接或暂停服务。";
        alert.buttons = {"拒绝", "允许查看与控制"};
    } else {
        alert.informative = "对方已证明持有连接密码，请核对接收人。本次仅查看主显示器，不允许键盘鼠标操作。";
        alert.buttons = {"拒绝", "允许查看"};
    }
    setState("等待本机确认", "密码验证通过，等待你确认。尚未共享屏幕。");
    const std::int64_t epoch = service_.generation;
    pairing_.approvalAlert = platform_.view.presentAlert(alert, [weak = weak_from_this(), epoch, offer](int response) {
        auto self = weak.lock();
        // The alert can outlive what it asked about: an answer given after the generation changed
        // or another offer became current is dropped, so it cannot approve a different pairing.
        if (!self || self->service_.generation != epoch || !self->currentOffer(offer)) return;
        self->pairing_.approvalAlert.reset();
        // Buttons count from 0, so 1 is the allowing one; every other response refuses.
        if (response == 1) self->approve(offer);
        else self->endPairing(true);
    });
}

void RemoteHost::handleAccepted(const nlohmann::json& message) {
    const auto& current = pairing_.pairing;
    if (!current || !current->authenticated || !current->consentSent) return;
    const auto offer = stringMember(message, "offer");
    const auto control = boolMember(message, "control");
    if (!offer || *offer != current->offer || !control || *control != current->control || pairing_.connected) return;

    // Work on a copy, so that terms which throw halfway leave the stored pairing unchanged.
    Pairing pairing = *current;
    try {
        pairing.configureStream(message);
    } catch (const HostError&) {
        protocolStop("中转服务器画面协议无效（protocol-stream）。已暂停服务。");
        return;
    }
    pairing_.pairing = pairing;
    pairing_.pairingTimer.reset();
    // From here on a repeated acceptance is turned away by the check above and cannot start a
    // second capture.
    pairing_.connected = true;
    startCapture(pairing.offer);
}

void RemoteHost::endPairing(bool notify) {
    // The refusal needs the offer, so it goes out before the pairing is reset below.
    if (notify && pairing_.pairing) {
        send({{"type", "consent"}, {"offer", pairing_.pairing->offer}, {"allow", false}, {"control", false}});
    }
    pairing_.pairingTimer.reset();
    stream_.frameAckTimer.reset();
    // Drops queued media only; entries without a mediaOffer stay in the queue.
    std::erase_if(relay_.outbound, [](const OutboundEntry& entry) { return entry.mediaOffer.has_value(); });
    pairing_.pairing.reset();
    pairing_.connected = false;
    if (auto capture = std::move(stream_.capture)) capture->stop();
    stream_.frameBusy = false;
    stream_.pendingFrameSentAt = 0;
    releaseInput();
    if (pairing_.approvalAlert) {
        // Copy the handle and clear it first, so a nested call finds no alert to dismiss again.
        const int alert = *pairing_.approvalAlert;
        pairing_.approvalAlert.reset();
        platform_.view.dismissAlert(alert);
    }
    if (relay_.registered && service_.wanted) {
        setState("在线等待", "本次连接已结束，服务仍在线等待。尚未共享屏幕。");
    }
}

void RemoteHost::endViewer() { endPairing(true); }

}  // namespace rh
