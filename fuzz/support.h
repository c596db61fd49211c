#pragma once
// What the fuzz targets share. check() stops the run with a French reason and the input
// quoted, so libFuzzer keeps the input as a crash. The signing key is made at start and
// never leaves the process; targets sign their input with it to get past the signature to
// the decoder and the rules, so a saved input replays the same way. scratch() is a folder of the process's own,
// removed at exit (a crash leaves it behind, with the state that caused it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace brindel::fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] void fail(std::string_view what, std::string_view input);
inline void check(bool ok, std::string_view what, std::string_view input) {
  if (!ok) fail(what, input);
}

const PublicKey& testKey();
// The 64-byte pure Ed25519 signature of message with the process's key.
std::string sign(std::string_view message);

const std::string& scratch();
// Removes path and everything under it, without following links.
void removeTree(const std::string& path);

}  // namespace brindel::fuzz
