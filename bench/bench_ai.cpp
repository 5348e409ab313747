// Costs of the AI pieces without a provider: rendering a 64 KB model reply
// with 20 code blocks into the transcript's HTML (target: under 20 ms), and
// the limiter's bookkeeping for one request.

#include <benchmark/benchmark.h>

#include <QString>

#include "core/ai/rate_limit.h"
#include "ui/widgets/markdown_view.h"

namespace {

QString reply_64k() {
    QString text;
    for (int i = 0; i < 20; ++i) {
        text += "## Step " + QString::number(i) +
                "\nSome **bold** text with `code` and https://x.org/" + QString::number(i) +
                "\n- item *one*\n1. item two\n```bash\n";
        for (int j = 0; j < 25; ++j)
            text += "echo line " + QString::number(j) + " | grep x\n";
        text += "```\n";
    }
    while (text.size() < 64 * 1024)
        text += "Filler paragraph with _italic_ words and more words.\n";
    return text;
}

void BM_RenderReply64K(benchmark::State& state) {
    const QString text = reply_64k();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tv::markdown::render(text, 0));
    }
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_RenderReply64K)->Unit(benchmark::kMillisecond);

void BM_LimiterAcquireAndRecord(benchmark::State& state) {
    tv::ai::RateLimiter limiter(1000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.acquire());
        limiter.record();
        if (limiter.recorded() > 900) limiter.reset();
    }
}
BENCHMARK(BM_LimiterAcquireAndRecord);

}  // namespace
