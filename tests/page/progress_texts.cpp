// Writes the pipeline's detail texts and the page's step rules, as the launcher declares them
// (base/progress.h), to a JSON file that the page test reads: the page's own list of
// beginnings must be this one, and the texts it is fed are these.
// Usage: progress_texts OUT.json
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/progress.h"

int main(int argc, char** argv) {
  using namespace brindel::pipeline;
  if (argc != 2) {
    fmt::print(stderr, "utilisation : progress_texts SORTIE.json\n");
    return 2;
  }
  nlohmann::ordered_json doc;
  for (const auto& t : kDetailTexts) doc["textes"][std::string(t.name)] = {{"format", t.format}, {"etape", t.step}};
  for (const auto& s : kPageSteps) doc["etapes"].push_back({{"debut", s.begins}, {"chiffre", s.digitAfter}, {"etape", s.step}});
  std::ofstream out(argv[1], std::ios::binary);
  out << doc.dump(2) << "\n";
  return out.good() ? 0 : 1;
}
