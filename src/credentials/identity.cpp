// The signing identity: a key pair and certificate chain made for this
// installation, and the check of one the user gives.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <fmt/format.h>

#include "credentials/credentials.h"

namespace rv::credentials {
namespace {

// Builds P-256 certificates with OpenSSL and writes them as PEM text, and reads such text back to
// describe or check it. makeInstallationIdentity makes two keys, has makeCert sign a CA
// certificate with its own key and then a signing certificate with the CA's key, and joins the two
// as PEM. The CA has to come first, because the second certificate takes its issuer name and key
// identifier from it. certificateSubject and checkIdentity read just the first certificate in the
// text, so the signing certificate must lead the chain.
template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

Key makeKey() { return Key(EVP_EC_gen("P-256")); }

// The context gives OpenSSL the two certificates from which "hash" and "keyid" values are
// computed. X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3{};
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// OpenSSL limits O and CN to 1 to 64 characters. The longest suffix added below has 22, so an
// installation name must have 1 to 42 characters or makeCert fails.
bool setName(X509_NAME* name, const std::string& org, const std::string& cn) {
  auto add = [&](const char* field, const std::string& v) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()),
                                      -1, -1, 0) == 1;
  };
  return add("O", org) && add("CN", cn);
}

// A null issuer means self-signed: the certificate then serves as its own issuer, and issuerKey
// must be the key matching subjectKey. Each step runs only while ok holds, and a failure gives an
// empty Cert.
Cert makeCert(EVP_PKEY* subjectKey, const std::string& org, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
              bool ca) {
  Cert cert(X509_new());
  if (!cert) return {};
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return {};
  // Clearing the top bit keeps the serial within 16 DER bytes; a first byte of 0x80 or more would
  // need a leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // X.509 versions count from zero, so 2 means v3, which extensions require.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  // Starting an hour back tolerates clocks that run behind. The end is 20 or 10 times 365 days
  // from now, leap days not counted, so the CA outlasts what it signs.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * (ca ? 20 : 10));
  // The public key must be set before the extensions, as the "hash" key identifier is computed
  // from it. Likewise the subject comes before the issuer name, which a self-signed certificate
  // copies from itself.
  ok = ok && X509_set_pubkey(cert.get(), subjectKey) == 1;
  ok = ok && setName(X509_get_subject_name(cert.get()), org, cn);
  X509* iss = issuer ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(iss)) == 1;
  if (ca) {
    // With pathlen:0 this CA can issue end certificates but no further CAs.
    ok = ok && addExtension(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         addExtension(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && addExtension(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), iss, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), iss, NID_ext_key_usage, "emailProtection") &&
         addExtension(cert.get(), iss, NID_subject_key_identifier, "hash") &&
         addExtension(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  // The signature covers all fields above, so it must be the last step.
  ok = ok && X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0;
  if (!ok) return {};
  return cert;
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  char* data = nullptr;
  // data points into the BIO's own memory; the string copies it before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted, the form checkIdentity accepts.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<Identity> makeInstallationIdentity(const std::string& name) {
  Key caKey = makeKey();
  Key key = makeKey();
  if (!caKey || !key) return fail("make signing key: EC key generation failed", ErrorCode::Unknown);
  Cert ca = makeCert(caKey.get(), name, name + " certificate authority", nullptr, caKey.get(), true);
  if (!ca) return fail("make signing certificate authority failed", ErrorCode::Unknown);
  Cert cert = makeCert(key.get(), name, name + " content credentials", ca.get(), caKey.get(), false);
  if (!cert) return fail("make signing certificate failed", ErrorCode::Unknown);
  Identity id;
  // The CA's private key is not part of the identity and is freed on return, so this CA signs
  // nothing after this one certificate.
  id.certificateChain = certPem(cert.get()) + certPem(ca.get());
  id.privateKey = keyPem(key.get());
  if (id.certificateChain.empty() || id.privateKey.empty()) return fail("encode signing identity failed");
  return id;
}

std::string certificateSubject(const std::string& chainPem) {
  Bio bio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return "";
  auto field = [&](int nid) {
    char buf[256] = {};
    // Returns -1 when the name has no such entry; values longer than 255 bytes are cut to fit buf.
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), nid, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  const std::string org = field(NID_organizationName), cn = field(NID_commonName);
  if (org.empty()) return cn;
  if (cn.empty()) return org;
  // For the installation name "Studio" this gives "Studio (Studio content credentials)".
  return org + " (" + cn + ")";
}

// Returns the signing algorithm's name, derived from the key itself.
Result<std::string> checkIdentity(const Identity& id) {
  Bio certBio(BIO_new_mem_buf(id.certificateChain.data(), static_cast<int>(id.certificateChain.size())));
  Cert cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail("the certificate is not a PEM certificate", ErrorCode::Invalid);
  Bio keyBio(BIO_new_mem_buf(id.privateKey.data(), static_cast<int>(id.privateKey.size())));
  Key key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail("the key is not an unencrypted PEM private key", ErrorCode::Invalid);
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return fail("the key does not belong to the certificate", ErrorCode::Invalid);
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_EC: {
      const int bits = EVP_PKEY_get_bits(key.get());
      if (bits == 256) return std::string("es256");
      if (bits == 384) return std::string("es384");
      // The 512 in es512 is the hash size, while its curve, P-521, has 521 bits.
      if (bits == 521) return std::string("es512");
      return fail(fmt::format("a {}-bit EC key cannot sign content credentials", bits), ErrorCode::Invalid);
    }
    // A plain RSA key also gets ps256, because the padding is chosen when signing and is not fixed
    // by such a key.
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_RSA:
      return std::string("ps256");
    case EVP_PKEY_ED25519:
      return std::string("ed25519");
    default:
      return fail("this kind of key cannot sign content credentials", ErrorCode::Invalid);
  }
}

}  // namespace rv::credentials
