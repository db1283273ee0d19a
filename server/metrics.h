#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace rh::server {

// The relay's counters at one moment.
struct RelayMetrics {
    std::size_t connections = 0;  // open TCP connections, HTTP included
    std::size_t hosts = 0;        // registered hosts
    std::size_t controllers = 0;  // open controller WebSockets
    std::size_t pairingsPending = 0;
    std::size_t pairingsStreaming = 0;
    std::uint64_t bytesHostToController = 0;
    std::uint64_t bytesControllerToHost = 0;
    // Refusals by code, every code the relay can give present (0 included).
    std::map<std::string, std::uint64_t> refusals;
};

// The codes counted in RelayMetrics::refusals: the refusals of a hello or of a controller's
// connect or message, the two refusals of a TCP connection before any protocol
// ("connection-rate", "connection-limit"), and controller WebSockets refused for their Origin
// ("origin", counted by the network side). Pairings that end are not refusals. A hello refused
// because its source has as many hosts registered as it may is counted as "hosts-per-source",
// although the host reads "registration-busy".
inline constexpr const char* refusalCodes[] = {
    "protocol",        "registration-busy", "device-unavailable", "busy",           "rate-limited",
    "connection-rate", "connection-limit",  "device-claimed",     "hosts-per-source", "origin"};

// Prometheus text exposition format (version 0.0.4).
std::string prometheusText(const RelayMetrics& metrics);

}  // namespace rh::server
