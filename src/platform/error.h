#pragma once
#include <stdexcept>
#include <string>

namespace veltrane {

// The one error type for failures that carry a message meant for the player.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value refused by validation; its message is the fixed text shown to the user.
class InvalidValue : public Error {
 public:
  using Error::Error;
};

}  // namespace veltrane
