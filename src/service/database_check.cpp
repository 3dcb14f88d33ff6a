/*
 * Checks the database TLS files named in the settings and collects one line per problem. The
 * result is empty when UseTLS is off or every named file passed its check.
 */
#include "service/database_check.h"

#include "mqtt/tls_files.h"

namespace hav {

std::vector<std::string> CheckDatabaseTlsFiles(const Database& d) {
  std::vector<std::string> lines;
  if (!d.UseTLS) return lines;
  auto add = [&](const char* key, const std::string& value, const std::string& why) {
    lines.push_back(std::string("[database] ") + key + " = " + value + ": " + why + "; no connection is made");
  };
  if (!d.CaFile.empty()) {
    if (Status st = CheckCaFile(d.CaFile); !st.ok()) add("CaFile", d.CaFile, st.message());
  }
  // When only one of the pair is set, the line names the missing key with an empty value: CertFile
  // alone yields a KeyFile line.
  if (d.CertFile.empty() != d.KeyFile.empty()) {
    const bool cert = !d.CertFile.empty();
    add(cert ? "KeyFile" : "CertFile", "", "a client certificate needs both CertFile and KeyFile");
  } else if (!d.CertFile.empty()) {
    if (Status st = CheckClientKeyPair(d.CertFile, d.KeyFile); !st.ok()) add("CertFile", d.CertFile, st.message());
  }
  return lines;
}

}  // namespace hav
