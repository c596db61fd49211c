#include "args.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

#include "base/text.h"

namespace brindel::publish {

std::string Flags::get(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

Result<Flags> parseFlags(const std::vector<std::string>& args, const std::vector<Flag>& defs) {
  Flags out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    if (arg.size() < 3 || arg.substr(0, 2) != "--") return errorf("argument inattendu : {}", quote(arg));
    arg.remove_prefix(2);
    std::optional<std::string> inlineValue;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      inlineValue = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const auto& f : defs)
      if (f.name == arg) flag = &f;
    if (!flag) return errorf("option inconnue : --{}", arg);
    if (out.has(flag->name)) return errorf("option --{} donnée deux fois", flag->name);
    if (!flag->takesValue) {
      if (inlineValue) return errorf("l'option --{} ne prend pas de valeur", flag->name);
      out.values[flag->name] = "";
      continue;
    }
    if (inlineValue) {
      out.values[flag->name] = *inlineValue;
    } else if (i + 1 < args.size()) {
      out.values[flag->name] = args[++i];
    } else {
      return errorf("l'option --{} attend une valeur", flag->name);
    }
  }
  if (out.help) return out;
  for (const auto& f : defs)
    if (f.required && !out.has(f.name)) return errorf("option --{} manquante", f.name);
  for (const auto& f : defs)
    if (f.takesValue && out.has(f.name) && out.get(f.name).empty()) return errorf("l'option --{} est vide", f.name);
  return out;
}

Result<std::int64_t> parseInteger(std::string_view flag, std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    return errorf("--{} : nombre entier de {} à {} attendu, reçu {}", flag, min, max, quote(text));
  return v;
}

const Flag kWaitFlag{"wait", true, false};
std::string waitUsage() {
  return fmt::format(
      "  --wait     combien de secondes attendre une autre publication en cours dans le même dossier\n"
      "             avant de renoncer (défaut : {})\n",
      std::chrono::duration_cast<std::chrono::seconds>(kPublishLockWait).count());
}

Result<Millis> lockWait(const Flags& flags) {
  if (!flags.has("wait")) return kPublishLockWait;
  auto s = parseInteger("wait", flags.get("wait"), 0, 86'400);
  if (!s) return s.error();
  return Millis(*s * 1000);
}

int usageError(std::string_view command, const Error& err, std::string_view usage) {
  fmt::print(stderr, "brindel-publish {} : {}\n\n{}", command, err, usage);
  return 2;
}

int failure(std::string_view command, const Error& err) {
  fmt::print(stderr, "brindel-publish {} : {}\n", command, err);
  return 1;
}

}  // namespace brindel::publish
