#pragma once
// An ordered list of names (tables, columns, generators): insertion order, never sorted, duplicates allowed,
// lookup ignoring letter case that returns the first position.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace salvage {

class NameList {
 public:
  void Add(std::string name) { names_.push_back(std::move(name)); }
  void Delete(std::size_t index) { names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(index)); }
  void Clear() { names_.clear(); }
  std::optional<std::size_t> IndexOf(std::string_view name) const;
  bool Contains(std::string_view name) const { return IndexOf(name).has_value(); }
  std::size_t size() const { return names_.size(); }
  const std::string& operator[](std::size_t index) const { return names_[index]; }
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.end(); }

 private:
  std::vector<std::string> names_;
};

}  // namespace salvage
