/*
 * Records the call stack of each C++ throw by standing in for the runtime's __cxa_throw, then
 * turns the recorded addresses into readable text on request. The record is per thread and holds
 * just the latest throw, so a later one overwrites it unless the caller saves and restores it
 * around the work.
 */
#include "app/exception_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace {

constexpr int MAX_FRAMES = 64;
thread_local void* throw_frames[MAX_FRAMES];
thread_local int throw_frame_count = 0;

// The compiler declares the runtime hook with an untyped second parameter.
using CxaThrow = void (*)(void*, void*, void (*)(void*));

std::string demangle_line(const char* line) {
  // backtrace_symbols lines look like "binary(mangled+0x1c) [0x55d0c0]".
  std::string text(line);
  // For "app(_Z3foov+0x1c) [0x55d0c0]" the name between '(' and '+' is "_Z3foov", giving
  // "app(foo()+0x1c) [0x55d0c0]". Lines with no name there come back unchanged.
  const auto open = text.find('(');
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

}  // namespace

// Interposes the C++ runtime's throw so every exception records the stack it was thrown from.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  throw_frame_count = backtrace(throw_frames, MAX_FRAMES);
  // RTLD_NEXT finds the next definition after this one; a plain lookup could return this function
  // and recurse.
  static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) std::abort();
  real(object, type, destroy);
  std::abort();
}

namespace veltrane {

std::string last_exception_trace() {
  if (throw_frame_count <= 0) return {};
  // backtrace_symbols returns one malloc block holding pointers and strings, so freeing the array
  // frees both.
  std::unique_ptr<char*, void (*)(void*)> lines(backtrace_symbols(throw_frames, throw_frame_count), std::free);
  if (!lines) return {};
  std::string trace;
  // Frame 0 is the interposed throw itself.
  for (int i = 1; i < throw_frame_count; ++i) {
    trace += "  #" + std::to_string(i - 1) + " " + demangle_line(lines.get()[i]) + "\n";
  }
  return trace;
}

ExceptionTrace current_exception_trace() {
  return ExceptionTrace{std::vector<void*>(throw_frames, throw_frames + std::max(throw_frame_count, 0))};
}

void restore_exception_trace(const ExceptionTrace& trace) {
  // An empty trace sets the count to 0, which clears the record.
  throw_frame_count = static_cast<int>(std::min<std::size_t>(trace.frames.size(), MAX_FRAMES));
  std::copy_n(trace.frames.begin(), throw_frame_count, throw_frames);
}

}  // namespace veltrane
