#pragma once

namespace rh {

// The built-in checks of the pure rules, in a fixed order: sizing, packets, sequence numbers,
// credits, pacing, acknowledgements, negotiation, registration errors, identity and proofs, offer
// match, input rules and the relay address rule. Touches no keychain, network, screen or
// preference. Throws HostError naming the first step that does not hold, or the error of an
// operation that should have succeeded.
void runSelfTestChecks();

}  // namespace rh
