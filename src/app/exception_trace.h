#pragma once
#include <string>

namespace veltrane {

// Call trace of the most recent exception thrown on this thread, captured at the throw itself so
// the crash report shows where a failure started, not where it was caught. Empty when none.
std::string last_exception_trace();

}  // namespace veltrane
