#pragma once
// The command-line flags of the sub-commands: "--name value", "--name=value", and switches
// without a value. A malformed line yields a French message that the caller prints with the
// usage text before ending with status 2 (see usageError).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounds.h"
#include "base/error.h"

namespace brindel::publish {

struct Flag {
  std::string name;        // without the leading "--"
  bool takesValue = true;  // false: a switch
  bool required = false;
};

struct Flags {
  bool help = false;  // "--help" or "-h": print the usage, nothing else
  std::map<std::string, std::string> values;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  // The value of a flag given on the command line, or fallback.
  std::string get(const std::string& name, const std::string& fallback = {}) const;
};

// Every flag of the line must be declared; a required one must be present (unless help).
Result<Flags> parseFlags(const std::vector<std::string>& args, const std::vector<Flag>& defs);

// A decimal integer from min to max for the flag name, or a usage message.
Result<std::int64_t> parseInteger(std::string_view flag, std::string_view text, std::int64_t min, std::int64_t max);

// "--wait SECONDS" of every command that publishes: how long it waits for another publication
// into the same folder before it refuses (kPublishLockWait when absent).
extern const Flag kWaitFlag;
std::string waitUsage();  // its lines of the usage texts
Result<Millis> lockWait(const Flags& flags);

// Prints "brindel-publish <command> : <message>" and the usage on standard error; returns 2.
int usageError(std::string_view command, const Error& err, std::string_view usage);
// Prints "brindel-publish <command> : <message>" on standard error; returns 1.
int failure(std::string_view command, const Error& err);

}  // namespace brindel::publish
