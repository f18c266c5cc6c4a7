// Stop signals: SIGINT (an operator's Ctrl-C) and SIGTERM (a service manager's stop) request
// termination as ENTER does, so that the threads end and the shutdown steps run; a second signal
// ends the process at once.
//
// During start-up both signals are blocked in every thread and taken by the start-up watch, a
// thread of its own. Start-up checks for them between its steps and, after one, shuts down what it
// has started. A step that has not ended start_up_stop_grace_s seconds after the signal (a camera
// that does not answer) is abandoned: the watch ends the process. Once every worker thread exists
// the watch ends, and the signals go to the main thread's handler, which only sets a flag that the
// key-hit thread reads on each pass.
#pragma once

// How long a start-up step may go on after a stop signal before the process ends without it.
constexpr int start_up_stop_grace_s = 10;

// Installs the handler, blocks both signals in the calling thread, so that every thread made
// afterwards (including those of the libraries) blocks them too, and starts the start-up watch.
// Called first thing in main.
void install_stop_signals();
// Start-up's check between two of its steps: true once a stop signal has arrived (one sent before
// the check is always seen by it); start-up then shuts down what it started.
bool stop_requested_during_start_up();
// Start-up has ended and the process shuts down (after a failure, or after the check above): the
// watch no longer abandons it, and still ends the process at once on a further signal.
void start_up_ended();
// Ends the start-up watch and unblocks both signals in the calling thread: main, once every worker
// thread exists. A signal sent to the process goes to its main thread when that thread does not
// block it, so the workers' waits are not interrupted; one that came in between is delivered now.
void accept_stop_signals();
// True once a stop signal has arrived.
bool stop_signal_received();
