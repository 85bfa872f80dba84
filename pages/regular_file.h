#pragma once
// Files the program only reads (the exclusion list, the settings files, a source read from its pages) are
// opened without ever waiting and read only when they are regular files: opening a FIFO that has no writer
// blocks, and a device could be read without end. The type checked is that of what was opened, not of what
// the path named a moment before.

#include <optional>
#include <string>

namespace salvage {

// Opens path for reading only, without waiting. Returns the descriptor (close-on-exec) when it is a regular
// file; otherwise -1, with notRegular (when given) set to whether the path opened but names something else.
int OpenRegularFile(const std::string& path, bool* notRegular = nullptr);

// The whole contents of path when it is a regular file that can be read; nothing otherwise.
std::optional<std::string> ReadRegularFile(const std::string& path);

}  // namespace salvage
