#include "testing/test_pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace testing_support {

using vexal::Fail;

namespace {

std::string OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what + " failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool SetRandomSerial(X509* cert) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// A certificate for `key` named `common_name`, valid from an hour ago for
// 30 days, without extensions or signature yet.
X509* NewCert(EVP_PKEY* key, const std::string& common_name) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert);
  const auto* cn = reinterpret_cast<const unsigned char*>(common_name.c_str());
  if (X509_set_version(cert, 2) != 1 || !SetRandomSerial(cert) ||
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
      X509_set_pubkey(cert, key) != 1) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

vexal::Status WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return Fail("cannot write " + path);
  bool ok = cert != nullptr
                ? PEM_write_X509(file, cert) == 1
                : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr,
                                       nullptr) == 1;
  if (key != nullptr) ::fchmod(fileno(file), 0600);
  if (std::fclose(file) != 0) ok = false;
  if (!ok) return Fail(OpenSslError("writing " + path));
  return {};
}

}  // namespace

struct TestPki::Keys {
  EVP_PKEY* ca_key = nullptr;
  X509* ca_cert = nullptr;
  ~Keys() {
    X509_free(ca_cert);
    EVP_PKEY_free(ca_key);
  }
};

TestPki::TestPki(std::string dir, bool remove_dir)
    : dir_(std::move(dir)),
      remove_dir_(remove_dir),
      ca_file_(dir_ + "/ca.pem"),
      keys_(std::make_unique<Keys>()) {}

TestPki::~TestPki() {
  if (remove_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

Result<std::unique_ptr<TestPki>> TestPki::Create(const std::string& ca_name) {
  std::error_code ec;
  std::string pattern =
      (std::filesystem::temp_directory_path(ec) / "vexal-pki-XXXXXX").string();
  if (ec) pattern = "/tmp/vexal-pki-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail("cannot make a temporary directory");
  }
  auto pki = std::unique_ptr<TestPki>(new TestPki(pattern, true));
  if (auto made = pki->MakeCa(ca_name); !made) {
    return std::unexpected(made.error());
  }
  return pki;
}

Result<std::unique_ptr<TestPki>> TestPki::CreateIn(const std::string& dir,
                                                   const std::string& ca_name) {
  auto pki = std::unique_ptr<TestPki>(new TestPki(dir, false));
  if (auto made = pki->MakeCa(ca_name); !made) {
    return std::unexpected(made.error());
  }
  return pki;
}

vexal::Status TestPki::MakeCa(const std::string& ca_name) {
  Keys& keys = *keys_;
  keys.ca_key = NewKey();
  if (keys.ca_key == nullptr) return Fail(OpenSslError("CA key"));
  keys.ca_cert = NewCert(keys.ca_key, ca_name);
  X509* ca = keys.ca_cert;
  if (ca == nullptr ||
      X509_set_issuer_name(ca, X509_get_subject_name(ca)) != 1 ||
      !AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca, ca, NID_subject_key_identifier, "hash") ||
      !AddExtension(ca, ca, NID_authority_key_identifier, "keyid:always") ||
      X509_sign(ca, keys.ca_key, EVP_sha256()) == 0) {
    return Fail(OpenSslError("CA certificate"));
  }
  return WritePem(ca_file_, ca, nullptr);
}

Result<ServerCert> TestPki::IssueServer(
    const std::string& stem, const std::vector<std::string>& dns_names,
    const std::vector<std::string>& ips) {
  std::string alt_names;
  for (const auto& name : dns_names) {
    alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
  }
  for (const auto& ip : ips) {
    alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  }
  if (alt_names.empty()) return Fail("a server certificate needs a name");

  EVP_PKEY* key = NewKey();
  if (key == nullptr) return Fail(OpenSslError("server key"));
  std::string common_name =
      !dns_names.empty() ? dns_names.front() : ips.front();
  X509* cert = NewCert(key, common_name);
  X509* ca = keys_->ca_cert;
  bool ok =
      cert != nullptr &&
      X509_set_issuer_name(cert, X509_get_subject_name(ca)) == 1 &&
      AddExtension(cert, ca, NID_basic_constraints, "critical,CA:FALSE") &&
      AddExtension(cert, ca, NID_key_usage,
                   "critical,digitalSignature,keyEncipherment") &&
      AddExtension(cert, ca, NID_ext_key_usage, "serverAuth") &&
      AddExtension(cert, ca, NID_subject_alt_name, alt_names) &&
      AddExtension(cert, ca, NID_subject_key_identifier, "hash") &&
      AddExtension(cert, ca, NID_authority_key_identifier, "keyid:always") &&
      X509_sign(cert, keys_->ca_key, EVP_sha256()) != 0;
  std::string error = ok ? "" : OpenSslError("server certificate");

  ServerCert files{dir_ + "/" + stem + ".pem", dir_ + "/" + stem + "-key.pem"};
  if (ok) {
    if (auto written = WritePem(files.cert_file, cert, nullptr); !written) {
      error = written.error().text;
    } else if (auto key_written = WritePem(files.key_file, nullptr, key);
               !key_written) {
      error = key_written.error().text;
    }
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!error.empty()) return Fail(error);
  return files;
}

std::string TestPki::HashedName() const {
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0",
                X509_subject_name_hash(keys_->ca_cert));
  return hashed;
}

}  // namespace testing_support
