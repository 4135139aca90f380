// Test helper: certificates for the TLS tests, made at test time with the openssl command in a
// directory the test owns. EC P-256 keys, valid two days; each certificate's PEM holds it and its
// key, as the gateway's key files do.
#ifndef KIV_TESTS_SUPPORT_PKI_H
#define KIV_TESTS_SUPPORT_PKI_H

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testpki {

inline constexpr char kOpenssl[] = "/usr/bin/openssl";

// The command's standard output (its errors dropped); "" when it could not be run.
inline std::string Run(const std::string &cmd) {
  std::string out;
  FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A self-signed CA in dir: <name>.key and <name>.pem (CN name).
inline void MakeCa(const std::string &dir, const std::string &name) {
  const std::string d = dir + "/" + name;
  Run(std::string(kOpenssl) +
      " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
      ".key -out " + d + ".pem -days 2 -subj /CN=" + name +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
}

// A certificate in dir signed by the CA ca (made by MakeCa), with the extension line ext (such
// as "subjectAltName=IP:127.0.0.1"): <name>.key, <name>.crt and <name>.pem (CN name).
inline void MakeLeaf(const std::string &dir, const std::string &name, const std::string &ca,
                     const std::string &ext) {
  const std::string o = kOpenssl, d = dir + "/";
  std::ofstream(d + name + ".ext") << ext << "\n";
  Run(o + " req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + name +
      ".key -out " + d + name + ".csr -subj /CN=" + name);
  Run(o + " x509 -req -in " + d + name + ".csr -CA " + d + ca + ".pem -CAkey " + d + ca +
      ".key -CAcreateserial -days 2 -out " + d + name + ".crt -extfile " + d + name + ".ext");
  std::ofstream(d + name + ".pem") << ReadFile(d + name + ".crt") << ReadFile(d + name + ".key");
}

}  // namespace testpki

#endif
