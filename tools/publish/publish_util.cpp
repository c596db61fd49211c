#include "publish_util.h"

#include <vector>

#include "base/bounds.h"
#include "common/pki.h"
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
  const std::string tmp = path + std::string(kTempSuffix);
  // A leftover would keep its old, maybe wider, permissions through the truncation.
  (void)removeFile(tmp);
  auto f = File::open(tmp, File::Mode::Truncate, perm);
  if (!f) return f.error();
  Status err = f->write(data);
  Status closed = f->close();
  if (!err) err = closed;
  if (!err) err = renameReplace(tmp, path);
  if (err) (void)removeFile(tmp);
  return err;
}

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

}  // namespace

Result<Copied> copyHashing(const std::string& src, const std::string& dst, std::int64_t maxSize, int perm) {
  auto in = File::open(src, File::Mode::Read);
  if (!in) return in.error();
  (void)removeFile(dst);
  auto out = File::open(dst, File::Mode::Truncate, perm);
  if (!out) return out.error();
  std::vector<char> buf(kCopyBuffer);
  Sha256 sha;
  Copied c;
  Status err;
  for (;;) {
    auto n = in->read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    c.size += static_cast<std::int64_t>(*n);
    if (c.size > maxSize) {
      err = errorf("{} dépasse {} octets (a-t-il grossi pendant la copie ?)", src, maxSize);
      break;
    }
    std::string_view chunk(buf.data(), *n);
    sha.update(chunk);
    if ((err = out->write(chunk))) break;
  }
  Status closed = out->close();
  if (!err) err = closed;
  if (err) {
    (void)removeFile(dst);
    return *err;
  }
  c.sha256 = sha.hexDigest();
  return c;
}

Result<Copied> hashFileStream(const std::string& path) {
  auto in = File::open(path, File::Mode::Read);
  if (!in) return in.error();
  std::vector<char> buf(kCopyBuffer);
  Sha256 sha;
  Copied c;
  for (;;) {
    auto n = in->read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    c.size += static_cast<std::int64_t>(*n);
    sha.update(std::string_view(buf.data(), *n));
  }
  c.sha256 = sha.hexDigest();
  return c;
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
