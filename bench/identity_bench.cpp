// Password stretching is paid once per password change (off the main thread); the proof check
// once per controller authentication (on the main thread), so it must stay far below a frame.
#include <benchmark/benchmark.h>

#include "identity/security_tools.h"

namespace rh {
namespace {

void BM_Verifier(benchmark::State& state) {
    const Bytes salt = SecurityTools::random(16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SecurityTools::verifier("岚舟Remote密码2024!", salt));
    }
}
BENCHMARK(BM_Verifier)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ValidProof(benchmark::State& state) {
    const Bytes verifier = SecurityTools::random(32);
    const std::string nonce = SecurityTools::hex(SecurityTools::random(32));
    const std::string proof = SecurityTools::hex(SecurityTools::random(32));
    for (auto _ : state) {
        benchmark::DoNotOptimize(SecurityTools::validProof(proof, nonce, verifier));
    }
}
BENCHMARK(BM_ValidProof)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rh
