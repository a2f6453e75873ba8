// Cost of the stored password forms at login time, and of the wildcard match.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "basekit.h"

namespace {

// Times three library calls with Google Benchmark. The password cases prepare the stored form
// once, outside the timed loop, so only checking or unscrambling it is counted; if preparing
// fails, the case is skipped with an error.
void BM_VerifySecretOneWay(benchmark::State& state) {
    char stored[BK_ONE_WAY_SECRET_SIZE];
    if (!ScrambleSecretOneWay("correct horse battery staple", stored, sizeof stored)) {
        state.SkipWithError("hashing failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(VerifySecretOneWay("correct horse battery staple", stored));
}
BENCHMARK(BM_VerifySecretOneWay)->Unit(benchmark::kMillisecond);

void BM_UnscramblePassword(benchmark::State& state) {
    // 28 is the length of the password sealed below.
    char stored[BK_SCRAMBLED_PASSWORD_SIZE(28)];
    if (!ScramblePassword("correct horse battery staple", stored, sizeof stored)) {
        state.SkipWithError("sealing failed (is MERVANE_ROOT writable?)");
        return;
    }
    char out[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(UnscramblePassword(stored, out, sizeof out));
}
BENCHMARK(BM_UnscramblePassword)->Unit(benchmark::kMicrosecond);

// The pattern makes the matcher backtrack: ".mail" agrees with ".company" only in its dot.
void BM_MatchWildcard(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            MatchWildcard("relay.mail.company.example.com", "*.company.*.com"));
}
BENCHMARK(BM_MatchWildcard);

} // namespace

BENCHMARK_MAIN();
