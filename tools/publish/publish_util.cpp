#include "publish_util.h"

#include "base/bounds.h"
#include "common/pki.h"
#include "content/state.h"
#include "content/verified_file.h"
#include "platform/platform.h"

namespace brindel::publish {

namespace fs = std::filesystem;

fs::path fsPath(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8Path(const fs::path& p) {
  auto s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}

Status restrictToOwner(const std::string& path) {
  std::error_code ec;
  fs::permissions(fsPath(path), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return systemError("droits de", path, ec.value());
  return {};
}

Status makePrivateDir(const std::string& dir) {
  if (auto err = makeDirs(dir)) return err;
  std::error_code ec;
  fs::permissions(fsPath(dir), fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return systemError("droits de", dir, ec.value());
  return {};
}

Status writeAtomic(const std::string& path, std::string_view data, int perm) {
  // The temporary name is created anew, so a leftover's (maybe wider) permissions never carry over.
  return replaceFile(path, data, kTempSuffix, perm);
}

Result<Copied> copyHashing(const std::string& src, const std::string& dst, std::int64_t maxSize, int perm) {
  auto in = File::open(src, File::Mode::Read);
  if (!in) return in.error();
  auto folder = Folder::open(parentDir(dst));
  if (!folder) return folder.error();
  const std::string name = baseName(dst);
  const std::string tooLong = fmt::format("{} dépasse {} octets (a-t-il grossi pendant la copie ?)", src, maxSize);
  auto out = VerifiedFile::create(*folder, name, name, Expected{-1, {}, maxSize, tooLong}, perm);
  if (!out) return out.error();
  Status copyErr = out->copyFrom(*in);
  if (auto err = out->finish(copyErr)) return *err;
  return Copied{out->size(), out->digest()};
}

Result<SigningKeys> loadSigningKeys(const std::string& keysDir) {
  const std::string privPath = joinPath(joinPath(keysDir, "private"), "signing.key");
  const std::string pubPath = joinPath(keysDir, "public.pem");
  SigningKeys k;
  auto priv = readFile(privPath);
  if (!priv) return errorf("clé de signature : {}", priv.error());
  k.privatePem = std::move(*priv);
  auto pubPem = readFile(pubPath);
  if (!pubPem) return errorf("clé publique : {}", pubPem.error());
  auto pub = parsePublicKey(*pubPem);
  if (!pub) return errorf("{} : {}", pubPath, pub.error());
  k.pub = *pub;
  auto probe = pki::sign(k.privatePem, "brindel-publish");
  if (!probe) return errorf("clé de signature {} : {}", privPath, probe.error());
  if (!verifyEd25519(k.pub, "brindel-publish", *probe))
    return errorf("{} ne correspond pas à {} : les launchers refuseraient ces signatures", privPath, pubPath);
  return k;
}

Result<std::string> signChecked(const SigningKeys& keys, std::string_view body) {
  auto sig = pki::sign(keys.privatePem, body);
  if (!sig) return errorf("signature : {}", sig.error());
  if (sig->size() != kSignatureSize || !verifyEd25519(keys.pub, body, *sig))
    return Error("signature produite invalide : rien n'est publié");
  return sig;
}

}  // namespace brindel::publish
