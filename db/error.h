#pragma once
// The one exception type of the database layer.

#include <stdexcept>
#include <string>

namespace db {

// What the engine may act on, so it never has to read message text to decide.
enum class ErrorKind {
  Layer,           // the layer's own fixed texts ("Transaction is not active", ...)
  Conversion,      // a value that does not fit its field
  Constraint,      // NOT NULL, unique, foreign key or check violated
  Damaged,         // the database file is damaged, but the attachment still answers
  Bugcheck,        // the engine gave up on the file: this attachment (and the file, in this process) is unusable
  ConnectionLost,  // the attachment is gone
  LibraryMissing,  // the client library could not be loaded
  Server           // any other error reported by the server or the client library
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, ErrorKind kind = ErrorKind::Layer, long code = 0)
      : std::runtime_error(message), kind_(kind), code_(code) {}
  ErrorKind kind() const noexcept { return kind_; }
  // The first error code of the status vector (0 for the layer's own errors).
  long code() const noexcept { return code_; }

 private:
  ErrorKind kind_;
  long code_;
};

}  // namespace db
