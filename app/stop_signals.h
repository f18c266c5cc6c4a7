// Stop signals: SIGINT (an operator's Ctrl-C) and SIGTERM (a service manager's stop) request
// termination as ENTER does, so that the threads end and the shutdown steps run. The handler only
// sets a flag, which the key-hit thread reads on each pass; a second signal ends the process at
// once.
#pragma once

// Installs the handler and blocks both signals in the calling thread, so that every thread made
// afterwards (including those of the libraries) blocks them too. Called first thing in main.
void install_stop_signals();
// Unblocks both signals in the calling thread: main, once every worker thread exists. A signal
// sent to the process goes to its main thread when that thread does not block it, so the workers'
// waits are not interrupted; one that came earlier is delivered now.
void accept_stop_signals();
// True once a stop signal has arrived.
bool stop_signal_received();
