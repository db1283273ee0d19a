#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.h"

namespace rh::server {

// The relay holds controllers to the host's text limit (wire::maximumTextMessage) too, since what
// they send is forwarded to a host. A host's binary packet may take 512 KiB of payload behind the
// 9-byte video header: a little more than a host sends.
inline constexpr std::size_t maximumBinary = wire::maximumBinaryMessage + wire::videoHeaderSize;

// "video-config" messages a host may send in one pairing: one per encoder start, and a host
// restarts its encoder only when the screen changes size.
inline constexpr int videoConfigsPerPairing = 8;

// The shortest gap between two "stream-stats" forwarded to a controller. A host sends one about
// every second; ones that come closer together are dropped: figures for a person to read are
// not worth a controller's queue.
inline constexpr std::chrono::milliseconds streamStatsInterval{500};

// A host's hello, validated: the first message of every host connection.
struct HostHello {
    std::string key;   // 64 lowercase hex digits
    std::string name;  // 1 to 80 Unicode scalars
    bool frameAck = true;
    std::vector<std::string> videoCodecs;
};

// The hello exactly as a host sends it: the four members "role" ("agent-v2"), "key" (64
// lowercase hex digits), "name" (1 to 80 scalars) and "passwordSet" (true), and either both or
// neither of "frameAck" (true) and "videoCodecs" (["h264-avcc"]); nothing else, no "type". A
// hello without those two is a host that takes JPEG pictures without acknowledgements.
// Nothing for anything else.
std::optional<HostHello> parseHello(const nlohmann::json& message);

// A controller's "connect", validated.
struct ConnectRequest {
    std::string deviceId;       // 10 digits, the first not 0
    std::string nonce;          // 64 lowercase hex digits
    std::string streamQuality;  // "hd" or "smooth"
    bool frameAck = false;
    std::vector<std::string> videoCodecs;  // empty: JPEG pictures
};

// {"type":"connect","deviceId","nonce","streamQuality","frameAck"[,"videoCodecs"]}; other
// members are ignored. "videoCodecs" is absent or an array of at most 16 strings.
std::optional<ConnectRequest> parseConnect(const nlohmann::json& message);

// What the relay settles for a pairing when the host consents.
struct Negotiation {
    bool frameAck = false;
    std::string streamQuality = "hd";
    bool video = false;  // H.264 with the host's fixed window
    bool operator==(const Negotiation&) const = default;
};

// The controller's wishes as far as the host goes along: acknowledgements only when both sides
// take them, H.264 only when both sides offer it and frames are acknowledged (the host takes
// video only with acknowledgements).
Negotiation negotiate(const HostHello& host, const ConnectRequest& connect);

// "accepted" with "control" and the negotiated members ("videoCodec" and "videoWindow" exactly
// when video was negotiated); the host's copy names the offer, the controller's does not.
nlohmann::json acceptedMessage(const Negotiation& negotiation, bool control,
                               const std::optional<std::string>& offer = std::nullopt);

// A controller's message rewritten for the host of its pairing: "authenticate" gets the offer
// and the connect's nonce, "frame-ack" and "input" get the offer (whatever the controller put
// there is replaced). Nothing for any other message or a malformed one: "authenticate" needs a
// string "proof", "frame-ack" a number "seq", "input" a string "kind".
std::optional<nlohmann::json> forwardedToHost(const nlohmann::json& message, const std::string& offer,
                                              const std::string& nonce);

// A host's message for the controller: the same without "offer".
nlohmann::json withoutOffer(nlohmann::json message);

// How long a source is refused a device after `failures` failed proofs in a row: nothing before
// the `allowed`-th, `first` after it, doubling with each further failure up to `longest`.
std::optional<std::chrono::seconds> lockoutAfter(std::uint32_t failures, std::uint32_t allowed,
                                                 std::chrono::seconds first, std::chrono::seconds longest);

}  // namespace rh::server
