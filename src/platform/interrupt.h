#pragma once
// Keyboard interrupts (Ctrl+C in a terminal) end the client like closing its window. A watcher
// thread takes SIGINT instead of a signal handler, so nothing runs in signal context: it raises a
// flag, wakes blocking reads through a descriptor and asks an open SDL window to quit. A second
// interrupt ends the process at once.
namespace veltrane {

inline constexpr const char* CLIENT_CLOSED = "\nClient closed.";

// Blocks SIGINT in the calling thread and starts the watcher. Call before any other thread starts,
// so that every thread inherits the blocked signal. Later calls do nothing.
void watch_interrupts();
bool interrupted();
// Becomes readable once interrupted (for poll() beside a blocking read); -1 before watching.
int interrupt_fd();

}  // namespace veltrane
