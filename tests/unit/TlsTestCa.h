// TlsTestCa.h -- a site CA, a second CA and their certificates made at test time with the openssl command line, for the TLS tests.
#pragma once

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarmo_tls_test {

// In Dir (made here, removed with the object): ca.pem, other-ca.pem; server
// (localhost, 127.0.0.1, for server authentication), server2 (the same names,
// another key: a renewal); clients good (CN analyst1), expired, future, revoked
// (in crl.pem), server-purpose (server authentication only), other-ca (signed
// by the other CA). Each NAME as NAME.pem and NAME.key.
class TestCa {
 public:
  TestCa() {
    char tmpl[] = "/tmp/tarmo-tls-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) Dir = tmpl;
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa() {
    if (!Dir.empty()) {
      const std::string cmd = "rm -rf '" + Dir + "'";
      static_cast<void>(std::system(cmd.c_str()));
    }
  }

  // Empty when all was made, else the failing step's output.
  std::string Make() {
    if (Dir.empty()) return "no temporary folder";
    const std::string script = Dir + "/make.sh";
    std::ofstream(script) << kScript;
    const std::string log = Dir + "/make.log";
    const std::string cmd = "cd '" + Dir + "' && sh ./make.sh > make.log 2>&1";
    if (std::system(cmd.c_str()) == 0) return {};
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string Path(const std::string& name) const { return Dir + "/" + name; }
  std::string Pem(const std::string& name) const { return Path(name + ".pem"); }
  std::string Key(const std::string& name) const { return Path(name + ".key"); }

  std::string Dir;

 private:
  static constexpr const char* kScript = R"SH(set -e
newca() {
  mkdir -p $1/new
  : > $1/index.txt
  echo 1000 > $1/serial
  echo 1000 > $1/crlnumber
  cat > $1/ca.cnf <<EOF
[req]
distinguished_name = dn
[dn]
[ca]
default_ca = tca
[tca]
dir = $PWD/$1
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = \$dir/ca.pem
private_key = \$dir/ca.key
default_md = sha256
default_days = 30
default_crl_days = 30
policy = pol
unique_subject = no
[pol]
commonName = supplied
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[client]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
EOF
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 30 \
    -config $1/ca.cnf -extensions v3_ca -subj "/CN=$2" -keyout $1/ca.key -out $1/ca.pem
  cp $1/ca.pem $1.pem
}
# leaf CA NAME CN EXTENSIONS [start end]
leaf() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -config $1/ca.cnf \
    -subj "/CN=$3" -keyout $2.key -out $2.csr
  if [ -n "$5" ]; then dates="-startdate $5 -enddate $6"; else dates=""; fi
  openssl ca -batch -notext -config $1/ca.cnf -extensions $4 $dates -in $2.csr -out $2.pem
}
newca ca "Test Site CA"
newca other-ca "Other CA"
leaf ca server localhost server
leaf ca server2 localhost server
leaf ca good analyst1 client
leaf ca expired analyst-expired client 20200101000000Z 20200201000000Z
leaf ca future analyst-future client 20400101000000Z 20410101000000Z
leaf ca revoked analyst-revoked client
leaf ca server-purpose analyst-server server
leaf other-ca other-ca-client analyst-other client
openssl ca -batch -config ca/ca.cnf -revoke revoked.pem
openssl ca -batch -config ca/ca.cnf -gencrl -out crl.pem
)SH";
};

// What the openssl command line prints as the certificate's SHA-256
// fingerprint ("AB:CD:..."), the part after "="; empty when it printed none.
inline std::string OpensslFingerprint(const std::string& pem) {
  const std::string cmd = "openssl x509 -in '" + pem + "' -noout -fingerprint -sha256";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char line[256] = "";
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  std::string text = got ? line : "";
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return {};
  text = text.substr(eq + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The same fingerprint as the TLS layer gives it: lower-case hex, no colons.
inline std::string FingerprintHexOf(const std::string& pem) {
  std::string hex;
  for (const char c : OpensslFingerprint(pem)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  return hex;
}

}  // namespace tarmo_tls_test
