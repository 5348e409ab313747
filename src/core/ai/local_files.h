#pragma once

// The agent's files on this machine: private folders (0700) and files (0600),
// bounded reads, and the resolution of a path with its links followed.

#include <stdexcept>
#include <string>
#include <vector>

namespace tv::ai {

// A failure of this machine's file system, with the system's words.
class LocalFsError : public std::runtime_error {
  public:
    explicit LocalFsError(const std::string& text) : std::runtime_error(text) {}
};

// Creates the folder and its missing parents with mode 0700.
void make_private_dir(const std::string& path);
// Writes the bytes to a new or emptied file of mode 0600, parents created.
void write_private_file(const std::string& path, const std::string& data);
// At most `limit` + 1 bytes; false when the file cannot be opened.
bool read_local_file(const std::string& path, unsigned long long limit, std::string& out);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);
// `base` (already free of links) joined with `parts`, every existing link
// on the way followed.
std::string resolve_links(const std::string& base, const std::vector<std::string>& parts);

}  // namespace tv::ai
