// A scoped temporary directory for tests, removed with everything in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` + "/" + `name`.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Makes a directory the current one for as long as it lives, then returns to the one before
// (the listing file of faxreaper, for one, is made in the current directory).
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

// Whole-file helpers; they fail the current test on an error.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
void write_file(const std::string& path, const std::string& text);
std::vector<std::uint8_t> read_file(const std::string& path);
bool file_exists(const std::string& path);

// Names of the entries of directory `dir`, hidden ones included, sorted.
std::vector<std::string> list_dir(const std::string& dir);

}  // namespace testsupport
