// The real binary on the simulated board: arguments, banner, device start-up failures, log file
// and a normal end on ENTER.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "tests/app/process_runner.h"

namespace {

struct AppRun {
    ProcessResult result;
    std::string log;  // the whole log folder's text
    size_t log_files = 0;
};

class ProcessFrame : public ::testing::Test {
protected:
    AppRun run(std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> env = {}) {
        return run_in(dir.path(), std::move(args), std::move(env));
    }
    AppRun run_in(const std::string& cwd, std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
        prepare_run_directory(cwd);
        ProcessOptions options;
        options.args = std::move(args);
        options.env = with_free_ws_port(std::move(env));
        options.cwd = cwd;
        options.input = "\n";
        options.input_delay = std::chrono::milliseconds(200);
        AppRun r;
        r.result = run_process(APP_BINARY, options);
        for (const auto& file : files_in(cwd + "/logs", ".log")) {
            r.log += read_file(file);
            ++r.log_files;
        }
        return r;
    }
    TempDir dir;
};

TEST_F(ProcessFrame, EnterAfterANormalStartEndsCleanly) {
    const AppRun r = run({});
    EXPECT_EQ(r.result.status, 0);
    EXPECT_EQ(r.result.err.find("[ERROR] "), std::string::npos) << r.result.err;
    const std::string expected_start =
        "TQ/M7K KPX-AI Sample Application\n"
        "Model : metiuan Detection YOLOv6 | lpd_cam\n"
        "Input : USB Camera\n"
        "Argument : <KPX0_max_freq_factor> = 2\n"
        "Argument : <ORVA_freq_factor> = 2\n";
    EXPECT_EQ(r.result.out.substr(0, expected_start.size()), expected_start);
    for (const char* line :
         {"Key Hit Thread Starting\n************************************************\n"
          "* Press ENTER key to quit. *\n************************************************\n",
          "key Detected.\n", "Key Hit Thread Terminated\n", "Main Loop Starts\n",
          "Main Process Terminated\n"}) {
        EXPECT_NE(r.result.out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(last_line(r.result.out), "Application End");
}

TEST_F(ProcessFrame, ArgumentsGiveTheTwoFrequencyFactors) {
    const struct {
        std::vector<std::string> args;
        int max_freq, orva_freq;
    } cases[] = {
        {{}, 2, 2},
        {{"3"}, 3, 2},
        {{"3", "4", "5"}, 3, 4},
        {{"4x", "07"}, 4, 7},
    };
    for (const auto& c : cases) {
        const AppRun r = run(c.args);
        EXPECT_EQ(r.result.status, 0);
        EXPECT_NE(r.result.out.find(
                      "Argument : <KPX0_max_freq_factor> = " + std::to_string(c.max_freq) + "\n"),
                  std::string::npos);
        EXPECT_NE(r.result.out.find(
                      "Argument : <ORVA_freq_factor> = " + std::to_string(c.orva_freq) + "\n"),
                  std::string::npos);
    }
}

TEST_F(ProcessFrame, StartUpFailuresEndWithStatus255) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string error;  // the whole standard error stream
    } cases[] = {
        {"non-numeric factor", {"abc"}, {}, "[ERROR] Failed to set KPX Max Frequency : errno=22\n"},
        {"refused factor", {"9"}, {}, "[ERROR] Failed to set KPX Max Frequency : errno=22\n"},
        // 2^32 + 2 would wrap round to a usable 2 in an int.
        {"factor beyond int",
         {"4294967298"},
         {},
         "[ERROR] Failed to set KPX Max Frequency : errno=22\n"},
        {"no device",
         {},
         {{"HOSTBOARD_KPXAI", "absent"}},
         "[ERROR] Failed to open KPX-AI Driver : errno=2\n"},
        {"area at address 0", {}, {{"HOSTBOARD_FAULTS", "memarea=zero"}}, ""},
        {"area query refused",
         {},
         {{"HOSTBOARD_FAULTS", "KPXAI_GET_MEMORY_AREA=EIO"}},
         "[ERROR] Failed to get KPX-AI Memory Area : errno=5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AppRun r = run(c.args, c.env);
        EXPECT_EQ(r.result.status, 255);
        EXPECT_EQ(r.result.err, c.error);
        EXPECT_EQ(last_line(r.result.out), "Application End");
        // Nothing after the device is touched: no key-hit thread, no main loop.
        EXPECT_EQ(r.result.out.find("Key Hit Thread"), std::string::npos);
        EXPECT_EQ(r.result.out.find("Main Loop Starts"), std::string::npos);
    }
}

TEST_F(ProcessFrame, BannerGoesToTheLogFileAndLogLinesNeverToTheConsole) {
    const AppRun r = run({});
    ASSERT_EQ(r.log_files, 1u);
    const std::regex line_start(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[logger\] \[info\] )");
    std::istringstream lines(r.log);
    std::vector<std::string> texts;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, line_start)) << line;
        texts.push_back(match.suffix());
    }
    const std::vector<std::string> banner = {std::string(48, '*'),
                                             "  TQ/M7K KPX-AI Sample Application",
                                             "  Model : metiuan Detection YOLOv6 | lpd_cam",
                                             "  Input : USB Camera", std::string(48, '*')};
    ASSERT_GE(texts.size(), banner.size());
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 5), banner);
    EXPECT_EQ(r.result.out.find("[logger]"), std::string::npos);
    EXPECT_EQ(r.result.err.find("[logger]"), std::string::npos);
}

TEST_F(ProcessFrame, StartsWithinOneSecondAppendToOneLogFile) {
    // Two starts at the same moment (each ending at the missing device, right after the banner)
    // share their start second, unless a second boundary falls between them: try a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        TempDir fresh;
        auto first = std::async(std::launch::async, [&] {
            return run_in(fresh.path(), {}, {{"HOSTBOARD_KPXAI", "absent"}});
        });
        run_in(fresh.path(), {}, {{"HOSTBOARD_KPXAI", "absent"}});
        first.get();
        const auto files = files_in(fresh.path() + "/logs", ".log");
        if (files.size() != 1) continue;
        const std::string log = read_file(files[0]);
        size_t banners = 0;
        for (size_t at = log.find("TQ/M7K"); at != std::string::npos;
             at = log.find("TQ/M7K", at + 1)) {
            ++banners;
        }
        EXPECT_EQ(banners, 2u);
        return;
    }
    FAIL() << "every pair of starts crossed a second boundary";
}

TEST_F(ProcessFrame, UnwritableLogFolderEndsStartUpWithAMessage) {
    std::ofstream(dir.path() + "/logs") << "a file where the folder should be";
    const AppRun r = run({});
    EXPECT_EQ(r.result.status, 255);
    EXPECT_NE(r.result.err.find("[ERROR] Failed to open log file logs/"), std::string::npos)
        << r.result.err;
    EXPECT_EQ(r.result.out.find("TQ/M7K"), std::string::npos);
    EXPECT_EQ(last_line(r.result.out), "Application End");
}

// Runs the program until the inference cycle has logged a frame, then sends `signal`.
AppRun run_until_analysing_then_signal(const std::string& cwd, StandardInput stdin_kind,
                                       int signal) {
    prepare_run_directory(cwd);
    ProcessOptions options;
    options.cwd = cwd;
    options.env = with_free_ws_port({});
    options.stdin_kind = stdin_kind;
    options.signal = signal;
    options.signal_when = [&] {
        for (const auto& file : files_in(cwd + "/logs", ".log")) {
            if (read_file(file).find("Inference ----------- No.") != std::string::npos) return true;
        }
        return false;
    };
    options.time_limit = std::chrono::seconds(150);
    AppRun r;
    r.result = run_process(APP_BINARY, options);
    for (const auto& file : files_in(cwd + "/logs", ".log")) r.log += read_file(file);
    return r;
}

// Ctrl-C and a service manager's stop end the program as ENTER does: threads ended, shutdown
// steps run, status 0, the log's last line complete.
TEST_F(ProcessFrame, StopSignalsEndTheProgramAsEnterDoes) {
    for (int signal : {SIGINT, SIGTERM}) {
        TempDir run_dir;
        const AppRun r =
            run_until_analysing_then_signal(run_dir.path(), StandardInput::pipe, signal);
        EXPECT_EQ(r.result.status, 0) << strsignal(signal) << "\n" << r.result.err;
        for (const char* line : {"Stop signal received.\n", "Key Hit Thread Terminated\n",
                                 "Main Process Terminated\n"}) {
            // Standard error tells a fault that ended the run before the signal (load can make a
            // simulated accelerator run exceed its time limit).
            EXPECT_NE(r.result.out.find(line), std::string::npos)
                << strsignal(signal) << " " << line << r.result.err;
        }
        EXPECT_EQ(last_line(r.result.out), "Application End") << strsignal(signal);
        ASSERT_FALSE(r.log.empty());
        EXPECT_EQ(r.log.back(), '\n') << strsignal(signal);
    }
}

// Standard input that ends at once, reads nothing, or is not open at all (a service) does not end
// the program: it runs until it is stopped, and nothing it opens takes descriptor 0.
TEST_F(ProcessFrame, StandardInputWithoutKeysLeavesTheProgramRunning) {
    const struct {
        const char* name;
        StandardInput kind;
    } cases[] = {
        {"end of file", StandardInput::pipe},
        {"/dev/null", StandardInput::dev_null},
        {"closed", StandardInput::closed},
    };
    for (const auto& c : cases) {
        TempDir run_dir;
        const AppRun r = run_until_analysing_then_signal(run_dir.path(), c.kind, SIGTERM);
        EXPECT_EQ(r.result.status, 0) << c.name << "\n" << r.result.err;
        EXPECT_EQ(r.result.out.find("key Detected."), std::string::npos) << c.name;
        EXPECT_NE(r.result.out.find("Stop signal received.\n"), std::string::npos) << c.name;
        EXPECT_EQ(r.result.err.find("[ERROR] "), std::string::npos) << c.name << r.result.err;
        // The log file was never read as input nor had its append mode taken away.
        EXPECT_EQ(r.log.find("TQ/M7K"), r.log.rfind("TQ/M7K")) << c.name;
        ASSERT_FALSE(r.log.empty());
        EXPECT_EQ(r.log.back(), '\n') << c.name;
    }
}

// The model kernels' workers spin briefly and then sleep: started without a choice of how they
// wait the program runs with GOMP_SPINCOUNT=100000 (it starts itself again with it); a choice the
// user made stays as it is.
TEST_F(ProcessFrame, KernelWorkersWaitBrieflyUnlessTheUserChose) {
    const struct {
        const char* name;
        const char* value;
        const char* running;  // the setting the running program has
    } cases[] = {
        {nullptr, nullptr, "GOMP_SPINCOUNT=100000"},
        {"OMP_WAIT_POLICY", "ACTIVE", "OMP_WAIT_POLICY=ACTIVE"},
        {"GOMP_SPINCOUNT", "500", "GOMP_SPINCOUNT=500"},
    };
    for (const auto& c : cases) {
        TempDir run_dir;
        prepare_run_directory(run_dir.path());
        unsetenv("OMP_WAIT_POLICY");
        unsetenv("GOMP_SPINCOUNT");
        ProcessOptions options;
        options.cwd = run_dir.path();
        std::vector<std::pair<std::string, std::string>> env;
        if (c.name != nullptr) env.emplace_back(c.name, c.value);
        options.env = with_free_ws_port(env);
        std::atomic<pid_t> child{0};
        options.child_pid = &child;
        options.input = "\n";
        // ENTER once the running program's environment shows how workers wait.
        std::vector<std::string> settings;
        options.input_when = [&] {
            std::istringstream entries(
                read_file("/proc/" + std::to_string(child.load()) + "/environ"));
            settings.clear();
            for (std::string entry; std::getline(entries, entry, '\0');) {
                if (entry.rfind("OMP_WAIT_POLICY=", 0) == 0 ||
                    entry.rfind("GOMP_SPINCOUNT=", 0) == 0)
                    settings.push_back(entry);
            }
            return !settings.empty();
        };
        options.time_limit = std::chrono::seconds(90);
        const ProcessResult r = run_process(APP_BINARY, options);
        EXPECT_EQ(settings, std::vector<std::string>{c.running}) << c.running;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(last_line(r.out), "Application End");
    }
}

}  // namespace
