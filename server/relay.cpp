/*
 * Brokers between hosts, which register a device, and controllers, which ask for one, and forwards
 * their messages while they are paired. A host's hello registers its device; a controller's
 * connect creates a pairing, which moves through offered, challenged, authenticating, optionally
 * consenting, and streaming, each message being accepted only in its phase. Peers and pairings
 * live in maps and refer to each other by ID, so every lookup may find the other side gone.
 * Refusing, forgetting or ending erases map entries, and references to them must not be used
 * afterwards. Deadlines, pings and expiry advance only when tick is called.
 */
#include "server/relay.h"

#include <algorithm>
#include <vector>

#include "identity/security_tools.h"
#include "protocol/json_members.h"
#include "server/log_text.h"

namespace rh::server {
namespace {

// Invalid UTF-8 in a string is replaced rather than thrown on, which is what the library's default
// handler would do. Messages echo text from peers, so such bytes can get here.
std::string dump(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using protocol::stringAt;
namespace member = wire::member;
namespace type = wire::type;

nlohmann::json errorMessage(const std::string& code) {
    return {{member::type, type::error}, {member::code, code}};
}

}  // namespace

// Members are initialised in the order the class declares them, not the order listed here. today()
// reads wallClock_, and pins_ is given log_, so both must be declared before pins_ and
// lastExpiry_.
Relay::Relay(RelayConfig config, Log log, OfferIds offerIds, WallClock wallClock)
    : config_(config),
      log_(std::move(log)),
      offerIds_(std::move(offerIds)),
      sources_(config.sources),
      backoff_(config.backoff),
      wallClock_(std::move(wallClock)),
      pins_(config.stateDir ? std::optional<std::filesystem::path>(*config.stateDir) : std::nullopt,
            config.pinDays, log_, today()),
      lastExpiry_(today()) {
    // Seeds each known code with zero, so metrics() reports it before its first refusal.
    for (const char* code : refusalCodes) refusals_[code] = 0;
}

// Asks the per-source limits about a new connection. Nothing is returned when it may go on; a
// refusal is counted and logged here, and no peer exists yet, so telling the client is left to the
// caller.
std::optional<SourceLimits::Refusal> Relay::admit(const std::string& source, Time now) {
    auto refusal = sources_.admit(source, now);
    if (refusal) {
        count(refusal->code);
        log_("connection from " + source + ": refused (" + refusal->code + ")");
    }
    return refusal;
}

void Relay::release(const std::string& source) {
    sources_.release(source);
}

// Used while a proxy's connection has not yet named its client: only the unclaimed count is
// involved, and the proxy's address serves just for the log. claim() later applies the limits of
// the real source.
std::optional<SourceLimits::Refusal> Relay::admitFromProxy(const std::string& proxy) {
    auto refusal = sources_.admitUnclaimed();
    if (refusal) {
        count(refusal->code);
        log_("connection from " + proxy + ": refused (" + refusal->code + ")");
    }
    return refusal;
}

void Relay::releaseUnclaimed() {
    sources_.releaseUnclaimed();
}

std::optional<SourceLimits::Refusal> Relay::claim(const std::string& source, const std::string& proxy,
                                                  Time now) {
    auto refusal = sources_.claim(source, now);
    if (refusal) {
        count(refusal->code);
        log_("connection from " + source + " via " + proxy + ": refused (" + refusal->code + ")");
    }
    return refusal;
}

void Relay::unclaim(const std::string& source) {
    sources_.unclaim(source);
}

// Adds a peer that has not greeted yet; tick refuses it if its hello or connect does not arrive
// within handshakeTimeout. Setting lastPing to now puts the first ping one full interval after
// opening.
ConnectionId Relay::open(Role role, std::shared_ptr<Link> link, const std::string& source, Time now,
                         const std::string& proxy) {
    const ConnectionId id = nextConnection_++;
    Peer peer;
    peer.id = id;
    peer.role = role;
    peer.link = std::move(link);
    peer.source = source;
    peer.proxy = proxy;
    peer.opened = now;
    peer.lastPing = now;
    peers_.emplace(id, std::move(peer));
    // Reads the stored copy, since `peer` has been moved from.
    log_(describe(peers_.at(id)) + ": connected");
    return id;
}

// The pointer is valid only until the peer is erased, so look it up again after anything that may
// refuse or forget.
Relay::Peer* Relay::find(ConnectionId id) {
    const auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : &it->second;
}

void Relay::text(ConnectionId id, std::string_view message, Time now) {
    Peer* peer = find(id);
    if (!peer) return;
    // Checked before parsing, so an oversized message costs no JSON work.
    if (message.size() > wire::maximumTextMessage) {
        peer->link->close(CloseCode::tooBig);
        forget(id, "sent a text message of " + std::to_string(message.size()) + " bytes");
        return;
    }
    if (peer->role == Role::host)
        hostText(*peer, message, now);
    else
        controllerText(*peer, message, now);
}

void Relay::binary(ConnectionId id, std::string message, Time) {
    Peer* peer = find(id);
    if (!peer) return;
    // Only a registered host may send binary. A host's refusal also carries `retry`, which a
    // controller's does not.
    if (peer->role == Role::controller || !peer->greeted) {
        refuse(*peer, "protocol", "binary message",
               peer->role == Role::host ? nlohmann::json{{"retry", false}} : nlohmann::json::object(),
               CloseCode::policy);
        return;
    }
    if (message.size() > maximumBinary) {
        peer->link->close(CloseCode::tooBig);
        forget(id, "sent a binary message of " + std::to_string(message.size()) + " bytes");
        return;
    }
    hostBinary(*peer, std::move(message));
}

void Relay::pong(ConnectionId id, Time) {
    // One answer clears all earlier misses, so only consecutive ones add up to the limit in tick.
    if (Peer* peer = find(id)) {
        peer->pongDue = false;
        peer->missedPongs = 0;
    }
}

void Relay::closed(ConnectionId id, Time) {
    // A peer the relay itself refused or forgot is already gone from the map, so the later notice
    // of its closing does nothing.
    if (find(id)) forget(id, "disconnected");
}

// Hosts.

void Relay::hostText(Peer& host, std::string_view text, Time now) {
    // Parsing without exceptions yields a discarded value for bad JSON. That is not an object, so
    // a registered host's message is ignored, while an unregistered host's goes on to parseHello.
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!host.greeted) {
        hostHello(host, message, now);
        return;
    }
    // A registered host's stray or stale message is not worth its registration.
    if (message.is_object()) hostMessage(host, message, now);
}

// Registers a device under the ID derived from the hello's key, so a host cannot choose the ID
// freely. `retry` in a refusal separates lasting causes, such as a pin to another key, from those
// that pass when another connection ends.
void Relay::hostHello(Peer& host, const nlohmann::json& message, Time) {
    const auto hello = parseHello(message);
    if (!hello) {
        refuse(host, "protocol", "malformed hello", {{"retry", false}}, CloseCode::policy);
        return;
    }
    const std::string deviceId = SecurityTools::deviceID(hello->key);
    // Every refusal comes before the pin is taken or refreshed: a refused hello writes nothing.
    if (pins_.heldByAnother(deviceId, hello->key)) {
        refuse(host, "device-claimed", "device " + deviceId + " is pinned to another key", {{"retry", false}});
        return;
    }
    if (devices_.contains(deviceId)) {
        refuse(host, "registration-busy", "device " + deviceId + " is registered on another connection",
               {{"retry", true}});
        return;
    }
    if (hostsBySource_[host.source] >= config_.hostsPerSource) {
        // The host is told "registration-busy", but the metrics count this case apart as
        // "hosts-per-source".
        refuse(host, "registration-busy",
               "its source has " + std::to_string(config_.hostsPerSource) + " hosts registered",
               {{"retry", true}}, CloseCode::normal, "hosts-per-source");
        return;
    }
    pins_.claim(deviceId, hello->key, today());
    host.greeted = true;
    host.deviceId = deviceId;
    host.hello = *hello;
    // These two entries belong together: forget undoes both, and only for a greeted host, so
    // nothing may return between setting `greeted` and here.
    devices_[deviceId] = host.id;
    ++hostsBySource_[host.source];
    sendText(host, {{member::type, type::ready}, {member::deviceId, deviceId}});
    log_(describe(host) + ": registered");
}

void Relay::hostMessage(Peer& host, const nlohmann::json& message, Time now) {
    if (!host.pairing) return;
    Pairing& pairing = pairings_.at(*host.pairing);
    const auto* kind = stringAt(message, member::type);
    const auto* offer = stringAt(message, member::offer);
    // The offer ties a message to the current pairing. A late one from the previous pairing
    // carries the old offer and is dropped instead of reaching the new controller.
    if (!kind || !offer || *offer != pairing.offer) return;
    Peer* controller = find(pairing.controller);
    if (!controller) return;

    if (*kind == type::consent) {
        hostConsent(host, pairing, message, now);
    } else if (*kind == type::error) {
        // Whatever the phase, a host's error ends the pairing but not its registration: the
        // controller is told "ended", and the host becomes free for the next connect.
        endPairing(pairing.id, {"ended by the host", errorMessage("ended"), CloseCode::normal, false});
    } else if (*kind == type::videoConfig && pairing.phase == Phase::streaming &&
               ++pairing.videoConfigs > videoConfigsPerPairing) {
        // Each copy would wait for the controller: a host that keeps sending them is broken or
        // means harm, and loses its registration with the pairing.
        endPairing(pairing.id, {"the host sent too many video-config", errorMessage("ended"),
                                CloseCode::normal, false});
        refuse(host, "protocol",
               "more than " + std::to_string(videoConfigsPerPairing) + " video-config in one pairing",
               {{"retry", false}}, CloseCode::policy);
    } else if (*kind == type::streamStats) {
        // Statistics arriving sooner than the interval are dropped, not queued. The time is
        // updated only on forwarding, so a host that sends constantly still gets one through per
        // interval.
        if (pairing.phase != Phase::streaming ||
            (pairing.statsForwardedAt && now - *pairing.statsForwardedAt < streamStatsInterval)) {
            return;
        }
        pairing.statsForwardedAt = now;
        toController(pairing, *controller, dump(withoutOffer(message)), false);
    } else if ((*kind == type::challenge && pairing.phase == Phase::offered) ||
               (*kind == type::awaitingConsent && pairing.phase == Phase::authenticating) ||
               (*kind == type::videoConfig && pairing.phase == Phase::streaming)) {
        // The phase changes before forwarding, because toController may end the pairing and leave
        // the reference dangling. A repeated challenge no longer matches its phase and is dropped,
        // so it cannot restart the proof deadline.
        if (*kind == type::challenge) {
            pairing.phase = Phase::challenged;
            pairing.challengedAt = now;
        }
        if (*kind == type::awaitingConsent) pairing.phase = Phase::consenting;
        toController(pairing, *controller, dump(withoutOffer(message)), false);
    }
}

// Handles the host's verdict. A refusal ends the pairing in whatever phase it comes, while consent
// counts only after the controller's proof went to the host, with or without awaiting-consent in
// between.
void Relay::hostConsent(Peer& host, Pairing& pairing, const nlohmann::json& message, Time now) {
    const auto allow = protocol::boolAt(message, member::allow);
    const auto control = protocol::boolAt(message, member::control);
    if (!allow || !control) return;
    Peer& controller = *find(pairing.controller);
    if (!*allow) {
        // A refusal straight after the proof, without asking the owner, means the proof failed.
        const bool failedProof = pairing.phase == Phase::authenticating;
        // Charged to this source and device together, the same key that controllerConnect looks up
        // before the next attempt.
        if (failedProof) backoff_.failed(pairing.source, pairing.deviceId, now);
        endPairing(pairing.id, {failedProof ? "proof refused" : "refused by the host", withoutOffer(message),
                                CloseCode::normal, false});
        return;
    }
    if (pairing.phase != Phase::authenticating && pairing.phase != Phase::consenting) return;
    const Negotiation negotiation = negotiate(host.hello, pairing.connect);
    pairing.control = *control;
    pairing.phase = Phase::streaming;
    backoff_.succeeded(pairing.source, pairing.deviceId);
    sendText(host, acceptedMessage(negotiation, pairing.control, pairing.offer));
    // Copied because either send below can end the pairing. The log line may read `pairing` only
    // because both sends returned true.
    const PairingId id = pairing.id;
    if (!toController(pairing, controller, dump(withoutOffer(message)), false) ||
        !toController(pairing, controller, dump(acceptedMessage(negotiation, pairing.control)), false)) {
        return;
    }
    log_("pairing " + std::to_string(id) + ": streaming " + (negotiation.video ? "h264" : "jpeg") +
         " " + negotiation.streamQuality + (negotiation.frameAck ? " with acknowledgements" : "") +
         (pairing.control ? ", control" : ", view only"));
}

void Relay::hostBinary(Peer& host, std::string message) {
    if (!host.pairing) return;
    Pairing& pairing = pairings_.at(*host.pairing);
    Peer* controller = find(pairing.controller);
    // Binary data outside streaming is dropped without penalty: a host may still be sending when
    // its pairing has just ended.
    if (pairing.phase != Phase::streaming || !controller) return;
    toController(pairing, *controller, std::move(message), true);
}

// Returns false when the controller's queue went over its limit and the pairing was ended. Both
// references are then dangling, so the caller must return without touching them.
bool Relay::toController(Pairing& pairing, Peer& controller, std::string message, bool binary) {
    // Must come before the move, which leaves the size unspecified.
    bytesHostToController_ += message.size();
    if (binary)
        controller.link->sendBinary(std::move(message));
    else
        controller.link->sendText(std::move(message));
    if (controller.link->queuedBytes() <= config_.controllerQueueLimit) return true;
    // Drops the backlog first, so the closing message does not wait behind data the controller is
    // not reading.
    controller.link->discardQueued();
    endPairing(pairing.id, {"controller reads too slowly", errorMessage("ended"), CloseCode::normal, true});
    return false;
}

// Controllers.

void Relay::controllerText(Peer& controller, std::string_view text, Time now) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) {
        refuse(controller, "protocol", "not a JSON object", {}, CloseCode::policy);
    } else if (!controller.greeted) {
        controllerConnect(controller, message, now);
    } else if (controller.pairing) {
        controllerMessage(controller, pairings_.at(*controller.pairing), message);
    } else {
        refuse(controller, "protocol", "message after the pairing", {}, CloseCode::policy);
    }
}

void Relay::controllerConnect(Peer& controller, const nlohmann::json& message, Time now) {
    const auto connect = parseConnect(message);
    if (!connect) {
        refuse(controller, "protocol", "malformed connect", {}, CloseCode::policy);
        return;
    }
    const std::string& deviceId = connect->deviceId;
    // Comes before the device lookup, so a locked-out source gets the same answer whether or not
    // the device is registered.
    if (const auto locked = backoff_.lockedFor(controller.source, deviceId, now)) {
        refuse(controller, "rate-limited", "failed proofs for device " + deviceId,
               {{"retryAfter", locked->count()}});
        return;
    }
    const auto device = devices_.find(deviceId);
    if (device == devices_.end()) {
        refuse(controller, "device-unavailable", "device " + deviceId + " is not registered");
        return;
    }
    Peer& host = *find(device->second);
    // A host serves one pairing at a time. A second controller is turned away, not queued.
    if (host.pairing) {
        refuse(controller, "busy", "device " + deviceId + " is in another pairing");
        return;
    }
    Pairing pairing;
    pairing.id = nextPairing_++;
    pairing.host = host.id;
    pairing.controller = controller.id;
    pairing.deviceId = deviceId;
    // The pairing holds its own copy of the source, which backoff needs when a proof fails or
    // never comes.
    pairing.source = controller.source;
    pairing.offer = offerIds_();
    pairing.connect = *connect;
    pairing.offeredAt = now;
    // Also stops the handshake timeout; from here the pairing's own deadlines apply.
    controller.greeted = true;
    controller.pairing = pairing.id;
    host.pairing = pairing.id;
    sendText(host, {{member::type, type::offer}, {member::offer, pairing.offer}, {member::nonce, connect->nonce}});
    log_("pairing " + std::to_string(pairing.id) + ": " + describe(controller) + " to " + describe(host));
    // Stored last, because the move empties the offer and other strings the lines above still
    // read.
    pairings_.emplace(pairing.id, std::move(pairing));
}

// Accepts a proof once, while challenged, then acknowledgements and input while streaming. Unlike
// a host, a controller loses its connection over a message out of turn.
void Relay::controllerMessage(Peer& controller, Pairing& pairing, const nlohmann::json& message) {
    const auto* kind = stringAt(message, member::type);
    const bool expected =
        kind && ((*kind == type::authenticate && pairing.phase == Phase::challenged) ||
                 ((*kind == type::frameAck || *kind == type::input) && pairing.phase == Phase::streaming));
    // The host receives a message rebuilt with the offer and the nonce from connect, not the
    // controller's own text.
    const auto forwarded =
        expected ? forwardedToHost(message, pairing.offer, pairing.connect.nonce) : std::nullopt;
    if (!forwarded) {
        refuse(controller, "protocol", kind ? "unexpected \"" + logText(*kind) + "\"" : "message without a type", {},
               CloseCode::policy);
        return;
    }
    // Input of a view-only pairing would be ignored by the host anyway.
    if (*kind == type::input && !pairing.control) return;
    std::string text = dump(*forwarded);
    // Measured again because the rebuilt text can be longer than the one received, which had
    // passed the same limit in text().
    if (text.size() > wire::maximumTextMessage) {
        refuse(controller, "protocol", "message too long to forward", {}, CloseCode::policy);
        return;
    }
    if (*kind == type::authenticate) pairing.phase = Phase::authenticating;
    Peer& host = *find(pairing.host);
    bytesControllerToHost_ += text.size();
    host.link->sendText(std::move(text));
    // Only the pairing ends here: the host keeps its registration and is told that the viewer
    // left.
    if (host.link->queuedBytes() > config_.hostQueueLimit) {
        endPairing(pairing.id, {"host does not keep up", errorMessage("ended"), CloseCode::normal, true});
    }
}

// Both.

void Relay::sendText(Peer& peer, const nlohmann::json& message) {
    std::string text = dump(message);
    if (peer.role == Role::controller) bytesHostToController_ += text.size();
    peer.link->sendText(std::move(text));
}

// Sends an error, closes the link and removes the peer, so `peer` is dangling on return. `extra`
// adds members to the error, and an empty `{}` is null and adds none. `counted` replaces the code
// in the metrics only.
void Relay::refuse(Peer& peer, const std::string& code, const std::string& reason, nlohmann::json extra,
                   std::uint16_t closeCode, const char* counted) {
    nlohmann::json message = errorMessage(code);
    if (extra.is_object()) message.update(extra);
    peer.link->sendText(dump(message));
    peer.link->close(closeCode);
    count(counted ? counted : code);
    log_(describe(peer) + ": refused (" + code + "): " + reason);
    // Comes last, since it destroys the peer that the lines above use. The empty reason avoids a
    // second "gone" line for a peer that was not a registered host.
    forget(peer.id, "");
}

// Removes a peer and undoes what depended on it. It and endPairing call each other; this
// terminates because each takes its own entry out of the map before going on, so a second visit
// finds nothing.
void Relay::forget(ConnectionId id, const std::string& reason) {
    const auto it = peers_.find(id);
    if (it == peers_.end()) return;
    // Moved out and erased first, so endPairing cannot find this peer and sends nothing to a link
    // that is going away.
    Peer peer = std::move(it->second);
    peers_.erase(it);
    if (peer.role == Role::host && peer.greeted) {
        // Frees the device ID for a new connection at once; the pin stays, so another key still
        // cannot take it.
        devices_.erase(peer.deviceId);
        if (const auto source = hostsBySource_.find(peer.source); source != hostsBySource_.end() &&
                                                                  --source->second == 0) {
            // Dropping a source at zero keeps the map from growing with every source that ever had
            // a host.
            hostsBySource_.erase(source);
        }
        log_(describe(peer) + ": unregistered, " + (reason.empty() ? "closed" : reason));
    } else if (!reason.empty()) {
        log_(describe(peer) + ": gone, " + reason);
    }
    if (!peer.pairing) return;
    if (peer.role == Role::host) {
        // Each side's loss is told to the other only: the controller learns that the device is
        // unavailable, and in the case below the host learns that its viewer left.
        endPairing(*peer.pairing,
                   {"host gone", errorMessage("device-unavailable"), CloseCode::normal, false});
    } else {
        endPairing(*peer.pairing, {"controller " + reason, std::nullopt, CloseCode::normal, true});
    }
}

// Detaches both sides and tells those that `ending` names. The host stays registered for the next
// controller, while a controller that is sent an ending message is also closed and forgotten,
// since its connection serves one pairing. An unknown ID is ignored.
void Relay::endPairing(PairingId id, const Ending& ending) {
    const auto it = pairings_.find(id);
    if (it == pairings_.end()) return;
    const Pairing pairing = std::move(it->second);
    pairings_.erase(it);
    log_("pairing " + std::to_string(id) + ": ended, " + ending.reason);
    if (Peer* host = find(pairing.host)) {
        host->pairing.reset();
        if (ending.tellHost) sendText(*host, {{member::type, type::viewerLeft}, {member::offer, pairing.offer}});
    }
    if (Peer* controller = find(pairing.controller)) {
        // Cleared before forget, which would otherwise try to end this pairing again.
        controller->pairing.reset();
        if (ending.toController) {
            sendText(*controller, *ending.toController);
            controller->link->close(ending.closeCode);
            forget(controller->id, "");
        }
    }
}

void Relay::tick(Time now) {
    std::vector<ConnectionId> ids;
    ids.reserve(peers_.size());
    // IDs are copied because the loop erases peers. Refusing one can also remove its partner
    // further down the list, hence the new lookup for each.
    for (const auto& [id, peer] : peers_) ids.push_back(id);
    for (const ConnectionId id : ids) {
        Peer* peer = find(id);
        if (!peer) continue;
        if (!peer->greeted && now - peer->opened >= config_.handshakeTimeout) {
            refuse(*peer, "protocol", peer->role == Role::host ? "no hello in time" : "no connect in time",
                   peer->role == Role::host ? nlohmann::json{{"retry", false}} : nlohmann::json::object(),
                   CloseCode::policy);
            continue;
        }
        // The smaller of the two, since the next ping overwrites lastPing: with a timeout of 60 s
        // and pings every 30 s, a miss would otherwise never be reached. Clearing pongDue counts
        // each ping once. With 10 s, 30 s and a limit of 2, a silent peer pinged at 0 and 30 is
        // dropped at 40.
        if (peer->pongDue && now - peer->lastPing >= std::min(config_.pongTimeout, config_.pingInterval)) {
            peer->pongDue = false;
            if (++peer->missedPongs >= config_.missedPongLimit) {
                peer->link->abort();
                forget(id, "missed " + std::to_string(peer->missedPongs) + " pongs");
                continue;
            }
        }
        if (now - peer->lastPing < config_.pingInterval) continue;
        peer->link->ping();
        peer->pongDue = true;
        peer->lastPing = now;
    }
    // One pass finds the pairings whose host or controller let a deadline pass; they end after it.
    std::vector<PairingId> unanswered, unproven;
    for (const auto& [id, pairing] : pairings_) {
        if (pairing.phase == Phase::offered && now - pairing.offeredAt >= config_.challengeTimeout) {
            unanswered.push_back(id);
        } else if (pairing.phase == Phase::challenged && now - pairing.challengedAt >= config_.proofTimeout) {
            unproven.push_back(id);
        }
    }
    for (const PairingId id : unanswered) {
        // The host was the one that failed to answer, so the controller's source gets no failed
        // proof.
        endPairing(
            id, {"no challenge from the host", errorMessage("device-unavailable"), CloseCode::normal, true});
    }
    for (const PairingId id : unproven) {
        // `at` cannot throw here: ending one pairing removes its own controller but no other
        // pairing. The reference dies in endPairing, so backoff has to be charged first.
        const Pairing& pairing = pairings_.at(id);
        // A controller that keeps a device waiting for its proof guesses no better than one that
        // sends a wrong proof.
        backoff_.failed(pairing.source, pairing.deviceId, now);
        count("protocol");
        endPairing(id, {"no proof in time", errorMessage("protocol"), CloseCode::policy, true});
    }
    sources_.forgetIdle(now);
    backoff_.forgetOld(now);
    // Runs once per change of day, however often tick is called. The callback tells the pin store
    // which devices are registered right now.
    if (const Day day = today(); day != lastExpiry_) {
        lastExpiry_ = day;
        pins_.expire(day, [&](const std::string& deviceId) { return devices_.contains(deviceId); });
    }
}

Day Relay::today() const {
    return std::chrono::floor<std::chrono::days>(wallClock_());
}

// Closes every link and clears the maps directly, without forget or endPairing, so no pairing
// messages are sent and nothing is logged per peer. Notices of closing that arrive later find no
// peer.
void Relay::shutdown() {
    for (auto& [id, peer] : peers_) peer.link->close(CloseCode::goingAway);
    peers_.clear();
    devices_.clear();
    hostsBySource_.clear();
    pairings_.clear();
    log_("shut down");
}

// A snapshot in which hosts counts registered devices only, controllers includes those that have
// not sent connect yet, and every phase before streaming is pending. Bytes and refusals are
// running totals.
RelayMetrics Relay::metrics() const {
    RelayMetrics m;
    m.connections = sources_.open();
    m.hosts = devices_.size();
    for (const auto& [id, peer] : peers_) {
        if (peer.role == Role::controller) ++m.controllers;
    }
    for (const auto& [id, pairing] : pairings_) {
        if (pairing.phase == Phase::streaming)
            ++m.pairingsStreaming;
        else
            ++m.pairingsPending;
    }
    m.bytesHostToController = bytesHostToController_;
    m.bytesControllerToHost = bytesControllerToHost_;
    m.refusals = refusals_;
    return m;
}

void Relay::count(const std::string& code) {
    ++refusals_[code];
}

// Names a peer in the log, for example "host 7 from S via P (device D)". The device appears only
// after registration, because the ID is not set before.
std::string Relay::describe(const Peer& peer) const {
    std::string text = (peer.role == Role::host ? "host " : "controller ") + std::to_string(peer.id) +
                       " from " + peer.source;
    if (!peer.proxy.empty()) text += " via " + peer.proxy;
    if (peer.role == Role::host && peer.greeted) text += " (device " + peer.deviceId + ")";
    return text;
}

}  // namespace rh::server
