// Costs of the AI pieces without a provider: rendering a 64 KB model reply
// with 20 code blocks into the transcript's HTML (target: under 20 ms), the
// limiter's bookkeeping for one request, the chat page drawing a 40-turn,
// 400 KB transcript anew (target: under 150 ms), hostile replies of about
// 320 KB (target: well under a second each) and the agent's diff of 256 KB
// files, ordinary and worst case (target: about a second at most).

#include <benchmark/benchmark.h>

#include <QStackedLayout>
#include <QStackedWidget>
#include <QString>
#include <QTextBrowser>
#include <QTextDocument>
#include <vector>

#include "core/ai/ai_provider.h"
#include "core/ai/rate_limit.h"
#include "core/ai/unified_diff.h"
#include "support/hostile_text.h"
#include "support/markdown_reply.h"
#include "ui/sections/ai_chat/ai_chat_screen.h"
#include "ui/widgets/markdown_view.h"

namespace {

void BM_RenderReply64K(benchmark::State& state) {
    const QString text = tv::test::long_markdown_reply();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tv::markdown::render(text, 0));
    }
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_RenderReply64K)->Unit(benchmark::kMillisecond);

void BM_RenderHostileReply(benchmark::State& state) {
    const auto replies = tv::test::hostile_replies();
    const auto& [name, text] = replies[static_cast<size_t>(state.range(0))];
    state.SetLabel(name);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tv::markdown::render(text, 0));
    }
    state.counters["kb"] = static_cast<double>(text.size()) / 1024.0;
}
BENCHMARK(BM_RenderHostileReply)
    ->DenseRange(0, static_cast<int>(tv::test::hostile_replies().size()) - 1)
    ->Unit(benchmark::kMillisecond);

void report_diff(benchmark::State& state, const tv::test::DiffPair& pair) {
    state.SetLabel(pair.name);
    tv::ai::UnifiedDiff d;
    for (auto _ : state) {
        d = tv::ai::unified_diff(pair.before, pair.after, "f");
        benchmark::DoNotOptimize(d.text.data());
    }
    state.counters["exact"] = d.exact ? 1 : 0;
    state.counters["added"] = d.added;
    state.counters["removed"] = d.removed;
}

void BM_DiffHostile256K(benchmark::State& state) {
    const auto pairs = tv::test::hostile_diff_pairs();
    report_diff(state, pairs[static_cast<size_t>(state.range(0))]);
}
BENCHMARK(BM_DiffHostile256K)
    ->DenseRange(0, static_cast<int>(tv::test::hostile_diff_pairs().size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_DiffOrdinary256K(benchmark::State& state) {
    report_diff(state, tv::test::ordinary_large_edit());
}
BENCHMARK(BM_DiffOrdinary256K)->Unit(benchmark::kMillisecond);

void BM_LimiterAcquireAndRecord(benchmark::State& state) {
    tv::ai::RateLimiter limiter(1000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.acquire());
        limiter.record();
        if (limiter.recorded() > 900) limiter.reset();
    }
}
BENCHMARK(BM_LimiterAcquireAndRecord);

// A 40-turn conversation of about 400 KB, half questions with a terminal
// attachment, half answers with code blocks.
std::vector<tv::ai::Turn> transcript_400k() {
    std::vector<tv::ai::Turn> turns;
    for (int t = 0; t < 40; ++t) {
        tv::ai::Turn turn;
        const bool user = t % 2 == 0;
        turn.role = user ? tv::ai::ROLE_USER : tv::ai::ROLE_ASSISTANT;
        turn.provider = user ? "" : "anthropic";
        QString text;
        if (user) {
            text = "Why does this fail?\n\n--- Terminal screen · 9000 ---\n";
            while (text.size() < 10 * 1024)
                text += "user@box:~$ systemctl status nginx | grep -i failed <x> & y\n";
        } else {
            while (text.size() < 10 * 1024) {
                text += "Check **the unit** with `journalctl -u nginx` first:\n```bash\n";
                for (int j = 0; j < 6; ++j)
                    text += "sudo journalctl -u nginx --since '1 hour ago' | tail -n 50\n";
                text += "```\n- see https://nginx.org/en/docs/\n1. then *restart*\n";
            }
        }
        turn.text = text.toStdString();
        turns.push_back(std::move(turn));
    }
    return turns;
}

// The chat draws the whole transcript on every change (target: 150 ms).
void BM_ChatRedraw40Turns400K(benchmark::State& state) {
    tv::AIChatScreen page;
    page.resize(1100, 800);
    const auto turns = transcript_400k();
    size_t bytes = 0;
    for (const auto& t : turns)
        bytes += t.text.size();
    page.load_conversation(turns);
    for (auto _ : state) {
        page.redraw();
    }
    state.counters["transcript_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ChatRedraw40Turns400K)->Unit(benchmark::kMillisecond);

// The page drawing one hostile reply of about 320 KB: rendering and the
// transcript's own layout together.
void BM_ChatRedrawHostileReply(benchmark::State& state) {
    const auto replies = tv::test::hostile_replies();
    const auto& [name, text] = replies[static_cast<size_t>(state.range(0))];
    state.SetLabel(name);
    tv::AIChatScreen page;
    page.resize(1100, 800);
    tv::ai::Turn turn;
    turn.role = tv::ai::ROLE_ASSISTANT;
    turn.provider = "anthropic";
    turn.text = text.toStdString();
    for (auto _ : state) {
        page.load_conversation({turn});
    }
}
BENCHMARK(BM_ChatRedrawHostileReply)
    ->DenseRange(0, static_cast<int>(tv::test::hostile_replies().size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A reply of 1 MiB on one line, shown: the window's thread lays out only
// its cut start (goal: no stall over 100 ms). Each iteration is the whole
// stall: the redraw and the paint after it.
void BM_ChatShowOneLineReply1MiB(benchmark::State& state) {
    tv::AIChatScreen page;
    page.resize(1100, 800);
    page.show();
    tv::ai::Turn question;
    question.role = tv::ai::ROLE_USER;
    question.text = "why?";
    tv::ai::Turn turn;
    turn.role = tv::ai::ROLE_ASSISTANT;
    turn.provider = "anthropic";
    turn.text = std::string(1 << 20, 'r');
    // The chat as a tab with a key shows it, without a session or a key here.
    qobject_cast<QStackedLayout*>(page.layout())->setCurrentWidget(page.content());
    page.layers()->setCurrentWidget(page.chat_layer());
    for (auto _ : state) {
        page.load_conversation({question, turn});
        // The whole layout, not only the part in view, then the paint.
        benchmark::DoNotOptimize(page.transcript()->document()->size());
        page.repaint();
    }
    state.counters["chars_laid_out"] = page.transcript()->document()->characterCount();
}
BENCHMARK(BM_ChatShowOneLineReply1MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
