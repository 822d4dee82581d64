#pragma once
// A certificate authority of a test's own and a server certificate for 127.0.0.1 that it signed,
// for TLS tests against servers on the loopback address that the system's store must refuse.
#include <cstdlib>
#include <string>

// Makes ca.pem, server.pem and server.key (and the files openssl needs for them) in `dir` with
// the openssl program; true when it made them.
inline bool MakeTestCertificates(const std::string& dir) {
  const std::string make =
      "(cd " + dir +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 1 -subj /CN=VintrelTestCA"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
      "server.key -out server.csr -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
      "server.pem -days 1 -extfile san.cnf) >/dev/null 2>&1";
  return std::system(make.c_str()) == 0;
}
