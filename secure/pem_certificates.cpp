/*
 * Counts the certificate blocks of a PEM bundle by their BEGIN lines, and parses a given number of
 * them in order through one OpenSSL memory BIO. The caller's count ends the parsing, because
 * running out of text looks like a failed read too.
 */
#include "secure/pem_certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

#include "secure/openssl_ptr.h"

namespace roomshell::secure {

size_t CountPemCertificates(std::string_view pem) {
  constexpr std::string_view kBegins[] = {"-----BEGIN CERTIFICATE-----",
                                          "-----BEGIN TRUSTED CERTIFICATE-----",
                                          "-----BEGIN X509 CERTIFICATE-----"};
  size_t blocks = 0;
  for (std::string_view begin : kBegins) {
    // No marker contains another, so a block is counted once.
    for (size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at + 1))
      ++blocks;
  }
  return blocks;
}

std::optional<UnreadableCertificate> FirstUnreadableCertificate(std::string_view pem,
                                                                size_t count) {
  // The BIO reads the caller's bytes in place. Text too long for its int length gets no BIO and is
  // reported as unreadable at position 1.
  const BioPtr bio(pem.size() <= INT_MAX ? BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))
                                         : nullptr);
  for (size_t n = 1; n <= count; ++n) {
    // The reader of every certificate form, trust settings included.
    const X509Ptr cert(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (cert == nullptr) {
      // The first error is the cause (the last one only says "ASN1 lib").
      const char* why = ERR_reason_error_string(ERR_peek_error());
      UnreadableCertificate problem{n, why != nullptr ? why : "unreadable"};
      ERR_clear_error();
      return problem;
    }
  }
  return std::nullopt;
}

}  // namespace roomshell::secure
