#pragma once
// The one exception type of the database layer.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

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
  explicit Error(const std::string& message, ErrorKind kind = ErrorKind::Layer, long code = 0,
                 std::vector<long> codes = {}, int systemError = 0)
      : std::runtime_error(message), kind_(kind), code_(code), codes_(std::move(codes)), systemError_(systemError) {}
  ErrorKind kind() const noexcept { return kind_; }
  // The first error code of the status vector (0 for the layer's own errors).
  long code() const noexcept { return code_; }
  // Whether the status vector holds this error code anywhere (the first one or a later one).
  bool Has(long errorCode) const noexcept {
    return code_ == errorCode || std::find(codes_.begin(), codes_.end(), errorCode) != codes_.end();
  }
  // The operating system's error number (errno) the status vector carries, 0 when none.
  int systemError() const noexcept { return systemError_; }

 private:
  ErrorKind kind_;
  long code_;
  std::vector<long> codes_;
  int systemError_;
};

}  // namespace db
