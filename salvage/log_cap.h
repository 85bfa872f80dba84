#pragma once
// The log's cap on repeated losses: of the losses of one table that have the same reason, the first ones
// are logged in full and the rest only counted, to be logged as one closing line at the table's end. The
// counts also give the table's most frequent reason.

#include <cstdint>
#include <string>
#include <vector>

namespace salvage {

// What makes two losses "the same reason": the engine's error code and its message without the parts that
// name the row (the "Problematic key value" line, the value quoted in a conversion error).
std::string ReasonOf(const std::string& message, long code);

class LogCap {
 public:
  explicit LogCap(std::int64_t inFull = 100) : inFull_(inFull) {}

  // Counts a loss of the given reason. True while the reason has been met at most inFull times: the loss is
  // then logged in full; false afterwards: it is only counted. closing is the rest of the closing line for
  // this reason, after "... and N more " (kept from the reason's first loss), with its singular form.
  bool Take(const std::string& reason, const std::string& closingOne, const std::string& closingMany);

  // The closing lines of the reasons that had losses counted but not logged, in the order the reasons were
  // first met, with the number of losses each stands for.
  struct Closing {
    std::string line;
    std::int64_t count = 0;
  };
  std::vector<Closing> ClosingLines() const;

  // The reason met most often (the first met of equal ones) as text to show, its lines joined, and how
  // often; empty and 0 when none.
  std::string MostFrequent(std::int64_t& count) const;

  void Clear() { reasons_.clear(); }

 private:
  struct Reason {
    std::string reason, closingOne, closingMany;
    std::int64_t count = 0;
  };
  std::int64_t inFull_;
  std::vector<Reason> reasons_;  // few per table: a linear search is the cheapest
};

}  // namespace salvage
