#include "TlsCertificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <utility>

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kValiditySeconds = 24 * 3600;

KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

bool is_ip_address(const std::string& host)
{
    if (host.empty())
        return false;
    for (char c : host)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.')
            return false;
    return true;
}

bool add_extension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

struct Subject {
    EVP_PKEY* key;
    std::string common_name;
    std::string host; // empty for the authority
};

// Signed by `issuer_key` under `issuer` (itself when null).
CertificatePtr make_certificate(const Subject& subject, X509* issuer, EVP_PKEY* issuer_key, long serial)
{
    CertificatePtr certificate(X509_new(), X509_free);
    X509* cert = certificate.get();
    if (!cert || X509_set_version(cert, 2) != 1)
        return CertificatePtr(nullptr, X509_free);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds);
    X509_set_pubkey(cert, subject.key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject.common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);

    X509* extension_issuer = issuer ? issuer : cert;
    bool extensions_ok = true;
    if (subject.host.empty()) {
        extensions_ok = add_extension(cert, extension_issuer, NID_basic_constraints, "critical,CA:TRUE") &&
                        add_extension(cert, extension_issuer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                        add_extension(cert, extension_issuer, NID_subject_key_identifier, "hash");
    } else {
        const std::string alt_name = (is_ip_address(subject.host) ? "IP:" : "DNS:") + subject.host;
        extensions_ok = add_extension(cert, extension_issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                        add_extension(cert, extension_issuer, NID_subject_alt_name, alt_name) &&
                        add_extension(cert, extension_issuer, NID_ext_key_usage, "serverAuth");
    }
    if (!extensions_ok || X509_sign(cert, issuer_key, EVP_sha256()) <= 0)
        return CertificatePtr(nullptr, X509_free);
    return certificate;
}

bool write_certificate(const std::string& path, X509* certificate)
{
    BIO* out = BIO_new_file(path.c_str(), "w");
    if (!out)
        return false;
    const bool written = PEM_write_bio_X509(out, certificate) == 1;
    BIO_free(out);
    return written;
}

bool write_key(const std::string& path, EVP_PKEY* key)
{
    BIO* out = BIO_new_file(path.c_str(), "w");
    if (!out)
        return false;
    const bool written = PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(out);
    return written;
}

} // namespace

struct TlsCertificates::Authority {
    KeyPtr key{nullptr, EVP_PKEY_free};
    CertificatePtr certificate{nullptr, X509_free};
    long next_serial = 2;
};

TlsCertificates::TlsCertificates(std::string folder)
    : folder_(std::move(folder)), authority_(std::make_unique<Authority>())
{
    authority_->key = new_key();
    if (authority_->key)
        authority_->certificate =
            make_certificate({authority_->key.get(), "Lumetto Test Authority", {}}, nullptr, authority_->key.get(), 1);
    authority_file_ = folder_ + "/authority.pem";
    if (!authority_->certificate || !write_certificate(authority_file_, authority_->certificate.get()))
        error_ = "could not make the test certificate authority";
}

TlsCertificates::~TlsCertificates() = default;

StubServer::TlsFiles TlsCertificates::issued_for(const std::string& host, const std::string& name)
{
    StubServer::TlsFiles files{folder_ + "/" + name + ".pem", folder_ + "/" + name + "-key.pem"};
    const KeyPtr key = new_key();
    const CertificatePtr certificate =
        key && authority_->certificate
            ? make_certificate({key.get(), host, host}, authority_->certificate.get(), authority_->key.get(),
                               authority_->next_serial++)
            : CertificatePtr(nullptr, X509_free);
    if (!certificate || !write_certificate(files.certificate, certificate.get()) || !write_key(files.private_key, key.get()))
        error_ = "could not make the certificate " + name;
    return files;
}

StubServer::TlsFiles TlsCertificates::self_signed(const std::string& host, const std::string& name)
{
    StubServer::TlsFiles files{folder_ + "/" + name + ".pem", folder_ + "/" + name + "-key.pem"};
    const KeyPtr key = new_key();
    const CertificatePtr certificate =
        key ? make_certificate({key.get(), host, host}, nullptr, key.get(), authority_->next_serial++)
            : CertificatePtr(nullptr, X509_free);
    if (!certificate || !write_certificate(files.certificate, certificate.get()) || !write_key(files.private_key, key.get()))
        error_ = "could not make the certificate " + name;
    return files;
}
