#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/addresses.h"
#include "server/relay.h"

namespace rh::server {

// What the relay program was asked to do.
struct ServerOptions {
    std::string address;  // an IPv4 or IPv6 literal, without brackets
    std::uint16_t port = 0;
    std::optional<std::string> certificateFile;  // PEM chain; with keyFile: TLS
    std::optional<std::string> keyFile;
    std::string webDir;
    bool insecure = false;
    RelayConfig relay;
    // Browser pages besides the relay's own that may open controller WebSockets, canonical
    // ("https://relay.example.org"), and the networks that may read /metrics.
    std::vector<std::string> allowedOrigins;
    std::vector<Cidr> metricsFrom;
    // Reverse proxies and balancers whose word on the client's address counts: the Forwarded or
    // X-Forwarded-For header of their requests or, with proxyProtocol, the PROXY header they must
    // begin every connection with. From anyone else these are not read.
    std::vector<Cidr> trustedProxies;
    bool proxyProtocol = false;
};

// --forget-device: release one device ID's pin in a state directory, with the relay stopped.
struct ForgetDevice {
    std::string deviceId;
    std::string stateDir;
    std::chrono::days pinDays{180};
};

struct CommandLine {
    std::optional<ServerOptions> options;  // set when the relay should run
    std::optional<ForgetDevice> forget;    // set when a pin should be released instead
    bool help = false;
    std::string error;  // one line, when neither
};

// Parses the arguments after the program name. `defaultWebDir` is the installed controller page.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& defaultWebDir);

// The text of --help.
std::string usage(const std::string& defaultWebDir);

}  // namespace rh::server
