/*
 * Routes each relay message by its "type" to the handler that acts on it. A missing or unknown
 * type stops the service instead of being skipped.
 */
#include "host/remote_host.h"
#include "relay/relay_messages.h"

namespace rh {

void RemoteHost::handle(const nlohmann::json& message) {
    const auto type = stringMember(message, "type");
    if (!type) {
        protocolStop("中转服务器协议不兼容（protocol-type）。已暂停服务。");
    } else if (*type == "ready") {
        handleReady(message);
    } else if (*type == "offer") {
        handleOffer(message);
    } else if (*type == "authenticate") {
        handleAuthenticate(message);
    } else if (*type == "accepted") {
        handleAccepted(message);
    } else if (*type == "frame-ack") {
        handleFrameAck(message);
    } else if (*type == "viewer-left") {
        handlePairingGone(message);
    } else if (*type == "input") {
        // Input counts only while a controller is connected, a capture runs, the pairing grants
        // control and the system permission holds; otherwise it is dropped without an answer.
        if (pairing_.connected && stream_.capture && pairing_.pairing && pairing_.pairing->control &&
            platform_.permissions.accessibilityTrusted()) {
            input(message);
        }
    } else if (*type == "error") {
        // An error naming an offer concerns that pairing alone; without one it concerns the
        // registration.
        if (stringMember(message, "offer")) handlePairingGone(message);
        else handleRegistrationError(message);
    } else {
        protocolStop("中转服务器协议不兼容（protocol-type）。已暂停服务。");
    }
}

void RemoteHost::handlePairingGone(const nlohmann::json& message) {
    const auto offer = stringMember(message, "offer");
    if (offer && currentOffer(*offer)) endPairing(false);
}

}  // namespace rh
