#pragma once
// Lines of text fields: each field with backslash, CR, LF and TAB escaped, the fields joined by TAB, so that a
// line holds any text and splits back into the same fields. The worker's pipe and the file of rows set aside
// each build their own format on it.

#include <string>
#include <vector>

namespace salvage {

std::string EscapeField(const std::string& text);
std::string UnescapeField(const std::string& text);
std::string JoinFields(const std::vector<std::string>& fields);
std::vector<std::string> SplitFields(const std::string& line);

}  // namespace salvage
