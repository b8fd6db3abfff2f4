// Reads the certificates of a PEM bundle, for code that hands such a bundle
// to a TLS library and wants a fault reported where the bundle is named
// rather than on every connection later.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace roomshell::secure {

// The number of certificate blocks in `pem`: "-----BEGIN CERTIFICATE-----",
// OpenSSL's "-----BEGIN TRUSTED CERTIFICATE-----" (a certificate with trust
// settings) and the old "-----BEGIN X509 CERTIFICATE-----".
size_t CountPemCertificates(std::string_view pem);

// A certificate that does not parse: its 1-based position in the bundle and
// OpenSSL's reason (the first error it queued, which names the cause).
struct UnreadableCertificate {
  size_t position = 0;
  std::string reason;
};

// Parses the first `count` certificates of `pem` in order; the first that
// does not parse, or nothing when all do.
std::optional<UnreadableCertificate> FirstUnreadableCertificate(std::string_view pem, size_t count);

}  // namespace roomshell::secure
