#include "tools/relay/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace lumenvale::tools {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

std::string to_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

Cert new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                     EVP_PKEY* issuer_key, long serial) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (!issuer) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TestCertificate make_test_certificate(const std::string& folder, const std::string& name) {
    const std::filesystem::path dir(folder);
    std::filesystem::create_directories(dir);
    Key authority_key;
    Cert authority;
    if (std::filesystem::exists(dir / "ca.pem") && std::filesystem::exists(dir / "ca.key")) {
        const std::string cert_text = read_file(dir / "ca.pem");
        const std::string key_text = read_file(dir / "ca.key");
        Bio cert_bio(BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())));
        Bio key_bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
        authority.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
        authority_key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
        check(authority && authority_key, "read the authority");
    } else {
        authority_key = new_key();
        // A name of its own, so that two test authorities are never taken for each other.
        unsigned char tag[6];
        RAND_bytes(tag, sizeof tag);
        char hex[16];
        for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", tag[i]);
        authority = new_certificate(authority_key.get(),
                                    std::string("Lumenvale test relay authority ") + hex, nullptr,
                                    nullptr, 1);
        std::ofstream(dir / "ca.key", std::ios::binary) << to_pem(authority_key.get());
        std::filesystem::permissions(dir / "ca.key", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
        std::ofstream(dir / "ca.pem", std::ios::binary) << to_pem(authority.get());
    }

    Key key = new_key();
    Cert cert = new_certificate(key.get(), name, authority.get(), authority_key.get(),
                                static_cast<long>(std::time(nullptr)));
    boost::system::error_code not_an_address;
    (void)boost::asio::ip::make_address(name, not_an_address);
    add_extension(cert.get(), authority.get(), NID_subject_alt_name,
                  (not_an_address ? "DNS:" : "IP:") + name);
    add_extension(cert.get(), authority.get(), NID_ext_key_usage, "serverAuth");
    check(X509_sign(cert.get(), authority_key.get(), EVP_sha256()) > 0, "sign");
    return {to_pem(cert.get()), to_pem(key.get()), to_pem(authority.get())};
}

}  // namespace lumenvale::tools
