// Ownership helpers for the OpenSSL objects the CMS code handles.
#pragma once

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <span>
#include <vector>

#include "codesign/digest.h"

namespace qv::cs::ossl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

using X509Ptr = Ptr<X509, X509_free>;
using PkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CmsPtr = Ptr<CMS_ContentInfo, CMS_ContentInfo_free>;
using BioPtr = Ptr<BIO, BIO_free_all>;

// Leaves OpenSSL's per-thread error queue empty when a check or signing ends, whichever way.
struct ClearErrorsOnExit {
  ClearErrorsOnExit() = default;
  ClearErrorsOnExit(const ClearErrorsOnExit&) = delete;
  ClearErrorsOnExit& operator=(const ClearErrorsOnExit&) = delete;
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

inline void freeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void freeCertStackView(STACK_OF(X509) * s) { sk_X509_free(s); }
using CertStack = Ptr<STACK_OF(X509), freeCertStack>;          // owns the certificates too
using CertStackView = Ptr<STACK_OF(X509), freeCertStackView>;  // owns only the stack

inline X509Ptr parseCert(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

inline Bytes certDer(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

}  // namespace qv::cs::ossl
