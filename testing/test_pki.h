// A throw-away certificate authority for tests and demos: a CA key and
// certificate, and server certificates signed by it, written as PEM files
// into a directory. Nothing here is meant to be kept: keys are made fresh
// each time.
#ifndef TESTING_TEST_PKI_H_
#define TESTING_TEST_PKI_H_

#include <memory>
#include <string>
#include <vector>

#include "vexal/error.h"

namespace testing_support {

using vexal::Result;

// PEM files of one server identity.
struct ServerCert {
  std::string cert_file;  // the server's certificate
  std::string key_file;   // its private key
};

// One CA. Not thread-safe; use from one thread.
class TestPki {
 public:
  // Makes a CA called `ca_name` in a fresh temporary directory, which the
  // destructor removes with everything in it.
  static Result<std::unique_ptr<TestPki>> Create(const std::string& ca_name);

  // Makes a CA called `ca_name` in the existing directory `dir`, which is
  // kept. Files already there with the same names are replaced.
  static Result<std::unique_ptr<TestPki>> CreateIn(const std::string& dir,
                                                   const std::string& ca_name);

  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  // The CA certificate (PEM), for a client's trust store.
  const std::string& ca_file() const { return ca_file_; }

  // Issues a server certificate valid for the host names `dns_names` and the
  // IP addresses `ips` (text), signed by this CA, into "<stem>.pem" and
  // "<stem>-key.pem" in dir().
  Result<ServerCert> IssueServer(const std::string& stem,
                                 const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ips);

  // This CA's OpenSSL subject-hash file name, "<8 hex digits>.0".
  std::string HashedName() const;

 private:
  struct Keys;
  TestPki(std::string dir, bool remove_dir);
  vexal::Status MakeCa(const std::string& ca_name);

  std::string dir_;
  bool remove_dir_;
  std::string ca_file_;
  std::unique_ptr<Keys> keys_;
};

}  // namespace testing_support

#endif  // TESTING_TEST_PKI_H_
