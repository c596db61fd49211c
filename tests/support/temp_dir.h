#pragma once
// A fresh temporary folder for one test, removed with everything in it at the end.
#include <string>

namespace brindel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes content to path, creating missing folders.
void writeText(const std::string& path, const std::string& content);
std::string readText(const std::string& path);

}  // namespace brindel::test
