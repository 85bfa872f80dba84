#pragma once
// What a database's system tables hold of its constraints and user indices, as one comparable text: a
// test takes it before a run and after it, and the test framework shows the lines that differ.

#include <string>

namespace testsupport {

// One line per row of RDB$RELATION_CONSTRAINTS (of the user's tables), RDB$REF_CONSTRAINTS, RDB$INDICES
// (the user's: number, uniqueness, activity, direction, foreign key, segment count, expression) and their
// RDB$INDEX_SEGMENTS, each led by its system table's name and ordered by name, so that two texts compare equal
// exactly when every such row is the same; an unset RDB$INDEX_INACTIVE shows as 0, which means active too.
// Read on a connection of its own with the test credentials; throws db::Error when the database cannot be
// opened.
std::string KeysAndIndices(const std::string& path);

}  // namespace testsupport
