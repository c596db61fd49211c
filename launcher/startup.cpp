#include "startup.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/platform.h"

namespace brindel {
namespace {

struct FlagDef {
  const char* name;
  bool isBool;
  const char* usage;
};

// Sorted by name, as the usage lists them.
constexpr FlagDef kFlags[] = {
    {"dir", false, "dossier d'installation du client (défaut : %LOCALAPPDATA%\\Brindel\\client)"},
    {"headless", true, "sans fenêtre : met à jour, ouvre les tunnels, vérifie, puis sort (tests)"},
    {"no-launch", true, "ne lance pas le jeu (tests)"},
};

std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

void set(Flags& f, const std::string& name, bool b, const std::string& s) {
  if (name == "headless") f.headless = b;
  else if (name == "no-launch") f.noLaunch = b;
  else if (name == "dir") f.dir = s;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine r;
  auto fail = [&](std::string msg) {
    r.outcome = ParsedCommandLine::Outcome::Error;
    r.error = std::move(msg);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the flags
      minuses = 2;
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("syntaxe d'option invalide : " + s);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagDef* def = nullptr;
    for (const auto& d : kFlags)
      if (name == d.name) def = &d;
    if (!def) {
      if (name == "h" || name == "help") {
        r.outcome = ParsedCommandLine::Outcome::Help;
        return r;
      }
      return fail("option inconnue : -" + name);
    }
    if (def->isBool) {
      bool b = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed) return fail(fmt::format("valeur booléenne invalide {} pour -{}", quote(*value), name));
        b = *parsed;
      }
      set(r.flags, name, b, {});
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return fail("l'option attend une valeur : -" + name);
        value = args[++i];
      }
      set(r.flags, name, false, *value);
    }
  }
  return r;
}

std::vector<std::string> withAbsoluteDir(const std::vector<std::string>& args, const std::string& absDir) {
  std::vector<std::string> out = args;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string& s = out[i];
    if (s.size() < 2 || s[0] != '-' || s == "--") break;
    const std::size_t minuses = s[1] == '-' ? 2 : 1;
    const std::string name = s.substr(minuses);
    if (name == "dir") {
      if (i + 1 < out.size()) out[++i] = absDir;
    } else if (name.rfind("dir=", 0) == 0) {
      out[i] = s.substr(0, minuses) + "dir=" + absDir;
    } else if (name.find('=') == std::string::npos && name != "headless" && name != "no-launch") {
      break;  // not a flag of ours: the parser stopped here too
    }
  }
  return out;
}

std::string usageText(const std::string& program) {
  std::string out = fmt::format("Utilisation de {} :\n", program);
  for (const auto& d : kFlags) {
    out += fmt::format("  -{}{}\n    \t{}\n", d.name, d.isBool ? "" : " texte", d.usage);
  }
  return out;
}

std::string baseDir(const std::string& dirFlag,
                    const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (!dirFlag.empty()) return dirFlag;
  if (auto local = getenv("LOCALAPPDATA"); local && !local->empty()) return joinPath(*local, "Brindel");
  if (auto roaming = getenv("AppData"); roaming && !roaming->empty()) return joinPath(*roaming, "Brindel");
  return "Brindel";
}

const Error errFolderBusy = Error::sentinel("un autre launcher utilise déjà ce dossier");

Result<FileLock> lockBaseFolder(const std::string& base, Millis wait) {
  auto lock = FileLock::acquire(joinPath(base, "launcher.verrou"), wait);
  if (lock || !lock.error().is(errLockBusy)) return lock;
  auto shown = absolutePath(base);
  Error busy(fmt::format("{} ({})", errFolderBusy.message(), shown ? *shown : base));
  busy.inherit(errFolderBusy);
  return busy;
}

}  // namespace brindel
