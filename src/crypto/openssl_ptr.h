/*
 * Gives each OpenSSL type a std::unique_ptr alias whose deleter calls that type's own free
 * function. Objects are released on every return path, exceptions included.
 */
#pragma once
/// Owning pointers for the OpenSSL objects this library hands out or keeps.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace eqir {

// The overload is chosen by pointer type. BIO uses BIO_free_all, so a freed BIO also frees every
// BIO still pushed below it in its chain.
struct OpenSSLFree {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(BIO* p) const { BIO_free_all(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};

using X509Ptr = std::unique_ptr<X509, OpenSSLFree>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using PKCS7Ptr = std::unique_ptr<PKCS7, OpenSSLFree>;
using PKCS12Ptr = std::unique_ptr<PKCS12, OpenSSLFree>;
using BIOPtr = std::unique_ptr<BIO, OpenSSLFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSSLFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSSLFree>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSSLFree>;

} // namespace eqir
