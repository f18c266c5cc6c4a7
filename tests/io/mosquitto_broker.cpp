#include "tests/io/mosquitto_broker.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/io/ws_test_client.h"

MosquittoBroker::MosquittoBroker(std::string dir, BrokerOptions options)
    : dir_(std::move(dir)), options_(std::move(options)) {
    port_ = free_port();
    if (!options_.cert_file.empty()) {
        do tls_port_ = free_port();
        while (tls_port_ == port_);
    }
    std::ofstream config(dir_ + "/mosquitto.conf");
    // Started by root, the broker would become the user "mosquitto" and lose the test's files.
    const passwd* user = getpwuid(getuid());
    if (user != nullptr) config << "user " << user->pw_name << "\n";
    config << "per_listener_settings false\n"
           << "persistence true\npersistence_location " << dir_ << "/\n"
           << "log_dest file " << dir_ << "/mosquitto.log\nlog_type all\n"
           << "listener " << port_ << " 127.0.0.1\n";
    if (options_.password_file.empty()) {
        config << "allow_anonymous true\n";
    } else {
        config << "allow_anonymous false\npassword_file " << options_.password_file << "\n";
    }
    // The TLS listener is reached by its certificate's name, localhost: it listens on every
    // address the name has (::1 too where /etc/hosts says so, as Debian's does), since the
    // application's non-blocking connection tries only the first.
    if (tls_port_ != 0) {
        config << "listener " << tls_port_ << " localhost\n"
               << "cafile " << options_.ca_file << "\ncertfile " << options_.cert_file
               << "\nkeyfile " << options_.key_file << "\n";
    }
}

MosquittoBroker::~MosquittoBroker() { stop(); }

bool MosquittoBroker::start() {
    if (pid_ > 0) return true;
    pid_ = fork();
    if (pid_ == 0) {
        // Its messages go to its log file; a warning about running as root is not the test's.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string config = dir_ + "/mosquitto.conf";
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stream buffers copied
        // from the test process; the parent then sees the child end and reports failure.
        _exit(127);
    }
    if (pid_ < 0) return false;
    // Ready once it accepts a connection on every listener (or gone, when it failed).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Returns 0 while the child runs. Once it has ended this call also reaps it, so `pid_` is
        // cleared to keep stop() from signalling a number that may be reused.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        bool ready = true;
        for (const int port : {port_, tls_port_}) {
            if (port == 0) continue;
            const int fd = connect_loopback(port);
            if (fd < 0) ready = false;
            else close(fd);
        }
        if (ready) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On a timeout `pid_` stays set, so stop() or the destructor still ends the child.
    return false;
}

void MosquittoBroker::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the process is gone, so a following start() does not meet the old one on its
    // ports.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string MosquittoBroker::log() const {
    std::ifstream file(dir_ + "/mosquitto.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // The command's own exit code, or -1 when the shell did not end normally, for instance by a
    // signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
