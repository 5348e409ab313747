// Costs of the foundation calls that sit on hot paths: sealing and opening
// secrets, number texts and translation lookups.

#include <benchmark/benchmark.h>

#include "core/crypto.h"
#include "core/i18n.h"
#include "core/pyformat.h"

namespace {

void BM_VaultRoundTrip(benchmark::State& state) {
    tv::Vault vault(tv::Vault::generate_key());
    const QString secret = "correct horse battery staple";
    for (auto _ : state)
        benchmark::DoNotOptimize(vault.decrypt(vault.encrypt(secret)));
}
BENCHMARK(BM_VaultRoundTrip);

void BM_Repr(benchmark::State& state) {
    double v = 0.1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tv::pyformat::repr(v));
        v += 1.37;
    }
}
BENCHMARK(BM_Repr);

void BM_TrWithValues(benchmark::State& state) {
    tv::i18n::set_language("en");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tv::i18n::tr("home.mem_value", {{"used", 1023.7}, {"total", 2048}}));
    }
}
BENCHMARK(BM_TrWithValues);

}  // namespace

BENCHMARK_MAIN();
