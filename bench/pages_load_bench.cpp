// The operators' pages under load. The application runs in turns without and with clients that
// ask for /state and /metrics ten times a second each (20 by default), and the table compares the
// stream's distinct pictures per second, the analysed frames per second and the inference stage
// time of the two kinds of run. The spread between runs of the same kind is the noise that a
// difference must exceed to mean anything.
//
// Usage: pages_load_bench [--seconds S] [--rounds R] [--pollers N]
//   --seconds S  measuring time of each run (default 15)
//   --rounds R   pairs of runs, without and with the pollers (default 3)
//   --pollers N  polling clients in the loaded runs (default 20)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline_run.h"
#include "pipeline_stats.h"

namespace {

struct RunFigures {
    double presented_fps = 0;  // distinct JPEG pictures received per second
    double analysed_fps = 0;   // inference cycles per second (log)
    double inference_ms = 0;   // median inference stage time (log)
    double pages_per_s = 0;    // pages answered per second
    size_t page_failures = 0;
};

bool figures_of(const PipelineRecord& record, RunFigures& figures) {
    if (!record.started || record.window_end_us <= record.window_start_us) return false;
    const double seconds = static_cast<double>(record.window_end_us - record.window_start_us) / 1e6;
    std::vector<double> inference;
    for (const CycleTimes& c : cycles_in_window(record)) inference.push_back(c.inf_ms);
    figures.presented_fps = static_cast<double>(distinct_pictures_in_window(record)) / seconds;
    figures.analysed_fps = static_cast<double>(inference.size()) / seconds;
    figures.inference_ms = percentile(inference, 50);
    figures.pages_per_s = static_cast<double>(record.poll_answers) / seconds;
    figures.page_failures = record.poll_failures;
    return true;
}

std::vector<double> values_of(const std::vector<RunFigures>& runs, double RunFigures::*field) {
    std::vector<double> values;
    for (const RunFigures& r : runs) values.push_back(r.*field);
    return values;
}

double median_of(const std::vector<RunFigures>& runs, double RunFigures::*field) {
    return percentile(values_of(runs, field), 50);
}

std::string spread_of(const std::vector<RunFigures>& runs, double RunFigures::*field) {
    return median_and_range(values_of(runs, field));
}

}  // namespace

int main(int argc, char** argv) {
    PipelineRunOptions options;
    options.binary = APP_BINARY;
    options.run_dir = RUN_DIR;
    options.seconds = 15;
    int rounds = 3;
    int pollers = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--seconds" && has_value && (options.seconds = std::atof(argv[++i])) > 0) continue;
        if (arg == "--rounds" && has_value && (rounds = std::atoi(argv[++i])) > 0) continue;
        if (arg == "--pollers" && has_value && (pollers = std::atoi(argv[++i])) > 0) continue;
        std::fprintf(stderr, "usage: pages_load_bench [--seconds S] [--rounds R] [--pollers N]\n");
        return 2;
    }

    std::vector<RunFigures> quiet, loaded;
    for (int round = 0; round < rounds; ++round) {
        for (const int clients : {0, pollers}) {
            options.pollers = clients;
            std::printf("round %d: %d polling clients, %.0f s ...\n", round + 1, clients,
                        options.seconds);
            std::fflush(stdout);
            RunFigures figures;
            if (!figures_of(run_pipeline(options), figures)) {
                std::fprintf(stderr, "pages_load_bench: the application did not run\n");
                return 1;
            }
            (clients == 0 ? quiet : loaded).push_back(figures);
        }
    }

    std::printf("\n| figure | without pollers: median (min-max) | with %d pollers | ratio |\n",
                pollers);
    std::printf("|---|---|---|---|\n");
    const struct {
        const char* name;
        double RunFigures::*field;
    } rows[] = {{"presented pictures /s (distinct JPEGs)", &RunFigures::presented_fps},
                {"analysed frames /s", &RunFigures::analysed_fps},
                {"inference ms, median", &RunFigures::inference_ms}};
    for (const auto& row : rows) {
        const double without = median_of(quiet, row.field);
        const double with = median_of(loaded, row.field);
        std::printf("| %s | %s | %s | %.3f |\n", row.name, spread_of(quiet, row.field).c_str(),
                    spread_of(loaded, row.field).c_str(), without > 0 ? with / without : 0.0);
    }
    size_t failures = 0;
    for (const RunFigures& r : loaded) failures += r.page_failures;
    std::printf("\npages answered /s with %d pollers: %s; pages not answered: %zu\n", pollers,
                spread_of(loaded, &RunFigures::pages_per_s).c_str(), failures);
    return 0;
}
