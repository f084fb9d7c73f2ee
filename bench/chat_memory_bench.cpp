// Memory of a chat window that receives 10,000 lines: the process's resident size before and
// after, as counters (rss_mb, growth_mb). The window keeps at most chat_history_max_blocks lines
// and chat_history_max_chars characters of history (the log keeps every line), so growth stays
// within a bound that depends neither on how long a peer talks nor on how long its lines are; the
// run fails when it passes growth_bound_mb.
//   build/default/bench/chat_memory_bench   (offscreen; no display needed)
#include "ui/chat_log.h"
#include "ui/chat_window.h"

#include <QApplication>
#include <QTextBrowser>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr int lines = 10000;
constexpr double growth_bound_mb = 64;

double rss_mb() {
    std::ifstream in("/proc/self/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("VmRSS:", 0) == 0)
            return std::strtod(l.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

void received_lines(benchmark::State& state) {
    const int length = int(state.range(0));
    QString text;
    for (int i = 0; text.size() < length; ++i)
        text += QString::fromUtf8("word\xe5\xad\x97 https://example.org/") + QString::number(i) + ' ';
    text.truncate(length);
    for (auto _ : state) {
        const double before = rss_mb();
        auto w = std::make_unique<tv::ChatWindow>(tv::ChatWindow::mode::peer, "peer",
                                                  tv::ChatWindow::hooks{}, nullptr);
        w->show();
        for (int i = 0; i < lines; ++i)
            w->add_line(text, tv::chat_kind::peer, 0);
        QApplication::processEvents();
        const double after = rss_mb();
        state.counters["rss_mb"] = after;
        state.counters["growth_mb"] = after - before;
        state.counters["blocks"] = w->history()->document()->blockCount();
        if (after - before > growth_bound_mb) {
            std::fprintf(stderr, "lines of %d characters: grew %.1f MB (bound %.0f MB)\n", length,
                         after - before, growth_bound_mb);
            state.SkipWithError("the window grew beyond its bound");
        }
    }
}
BENCHMARK(received_lines)->Arg(80)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// The application lives on main's stack, so it goes before the library's statics and the
// platform plugin it loaded.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
