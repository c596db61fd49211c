// The peer of the warm start: a bare program that asks the status of every listed file on 4
// threads, and nothing else. It links only the C and C++ runtimes, so that its start costs
// what any small program's does and the figure is the walk's (the limits header alone is shared).
//   bench_statwalk FOLDER LIST     (LIST: the paths relative to FOLDER, each ended by a NUL)
// Exit status 0 when every file answered, 1 otherwise, 2 for a wrong call.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/bounds.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage : bench_statwalk DOSSIER LISTE\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::string names((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> paths;
  for (std::size_t start = 0; start < names.size();) {
    std::size_t end = names.find('\0', start);
    if (end == std::string::npos) end = names.size();
    paths.push_back(dir + "/" + names.substr(start, end - start));
    start = end + 1;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < brindel::kVerifyWorkers; ++t)
    pool.emplace_back([&] {
      struct stat st;
      for (std::size_t i; (i = next.fetch_add(1)) < paths.size();)
        if (::stat(paths[i].c_str(), &st) != 0) ++bad;
    });
  for (auto& t : pool) t.join();
  return bad == 0 && !paths.empty() ? 0 : 1;
}
