#pragma once
#include <string>
#include <vector>

namespace veltrane {

// Call trace of the most recent exception thrown on this thread, captured at the throw itself so
// the crash report shows where a failure started, not where it was caught. Empty when none.
std::string last_exception_trace();

// The recorded stack of this thread's last throw, to be put back after work that throws and
// catches on its own (cleanup after a fatal error) so the report still shows the fatal one.
struct ExceptionTrace {
  std::vector<void*> frames;
};
ExceptionTrace current_exception_trace();
void restore_exception_trace(const ExceptionTrace& trace);

// Keeps this thread's recorded trace across its own lifetime: for cleanup that throws and catches
// inside while a failure is on its way out.
class KeepExceptionTrace {
 public:
  KeepExceptionTrace() : saved_(current_exception_trace()) {}
  ~KeepExceptionTrace() { restore_exception_trace(saved_); }
  KeepExceptionTrace(const KeepExceptionTrace&) = delete;
  KeepExceptionTrace& operator=(const KeepExceptionTrace&) = delete;

 private:
  ExceptionTrace saved_;
};

}  // namespace veltrane
