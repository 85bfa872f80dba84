#include "tests/support/process.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {

bool ClientLibraryLoaded(pid_t pid, const std::string& program) {
  std::error_code error;
  const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error || image != std::filesystem::canonical(program, error)) return false;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libfbclient") != std::string::npos;
}

}  // namespace testsupport
