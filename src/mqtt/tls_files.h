// Loading of the MQTT bridge's TLS files ahead of the connection, so that a
// client certificate that cannot be used is reported once with its reason
// (and the bridge connects without one) instead of failing every attempt.
// Used by the bridge and by the configuration check.
#pragma once

#include <string>

#include "util/status.h"

namespace hav {

// The certificate chain of `cert_file` and the private key of `key_file` (PEM)
// load and belong together. The error names the file and OpenSSL's reason.
Status CheckClientKeyPair(const std::string& cert_file, const std::string& key_file);

// `ca_file` holds at least one PEM certificate.
Status CheckCaFile(const std::string& ca_file);

// OpenSSL's directory of trusted certificates (the system's trust store).
std::string SystemCertDir();

}  // namespace hav
