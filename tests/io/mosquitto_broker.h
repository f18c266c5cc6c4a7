// A real Mosquitto broker for tests: started on free loopback ports with a configuration the test
// writes into its own folder, stopped (and started again on the same ports) by the test.
#pragma once

#include <sys/types.h>

#include <string>

struct BrokerOptions {
    std::string password_file;  // mosquitto_passwd file: logins required; empty: anonymous
    // A TLS listener beside the plain one, with these PEM files (empty: none).
    std::string ca_file, cert_file, key_file;
};

class MosquittoBroker {
  public:
    // `dir` holds the configuration, the persistence file and the broker's log.
    MosquittoBroker(std::string dir, BrokerOptions options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker and waits until it accepts connections; false when it does not.
    bool start();
    // SIGTERM and waits for the end (the broker saves its sessions first).
    void stop();

    int port() const { return port_; }          // plain MQTT
    int tls_port() const { return tls_port_; }  // TLS, when configured
    std::string log() const;

  private:
    std::string dir_;
    BrokerOptions options_;
    int port_ = 0;
    int tls_port_ = 0;
    pid_t pid_ = -1;
};

// Runs a command line with /bin/sh; its exit status.
int run_shell(const std::string& command);
