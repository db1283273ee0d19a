/*
 * Renders one set of the relay's counters as Prometheus text, appending each family's description
 * and then its samples to a single string.
 */
#include "server/metrics.h"

namespace rh::server {
namespace {

// Call it once per family, before the samples: the format allows one HELP and one TYPE line per
// name, and TYPE has to precede the values.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
}

// The name comes with its labels already written in, so a value of 3 for remote_relay_hosts gives
// "remote_relay_hosts 3".
template <typename Number>
void sample(std::string& out, const std::string& name, Number value) {
    out += name + " " + std::to_string(value) + "\n";
}

}  // namespace

std::string prometheusText(const RelayMetrics& m) {
    std::string out;
    family(out, "remote_relay_connections", "gauge", "Open TCP connections, HTTP and WebSocket.");
    sample(out, "remote_relay_connections", m.connections);
    family(out, "remote_relay_hosts", "gauge", "Hosts registered.");
    sample(out, "remote_relay_hosts", m.hosts);
    family(out, "remote_relay_controllers", "gauge", "Controllers connected.");
    sample(out, "remote_relay_controllers", m.controllers);
    family(out, "remote_relay_pairings", "gauge", "Pairings running, by state.");
    sample(out, "remote_relay_pairings{state=\"pending\"}", m.pairingsPending);
    sample(out, "remote_relay_pairings{state=\"streaming\"}", m.pairingsStreaming);
    family(out, "remote_relay_relayed_bytes_total", "counter", "Message bytes relayed, by direction.");
    sample(out, "remote_relay_relayed_bytes_total{direction=\"host_to_controller\"}",
           m.bytesHostToController);
    sample(out, "remote_relay_relayed_bytes_total{direction=\"controller_to_host\"}",
           m.bytesControllerToHost);
    family(out, "remote_relay_refusals_total", "counter", "Refusals, by code.");
    // Codes go into the label as they are, so they must hold no quote, backslash or line break.
    // The map is sorted, which keeps the line order the same between calls.
    for (const auto& [code, count] : m.refusals) {
        sample(out, "remote_relay_refusals_total{code=\"" + code + "\"}", count);
    }
    return out;
}

}  // namespace rh::server
