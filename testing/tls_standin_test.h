// The base of the tests that talk to a stand-in over real TLS: a
// certificate authority of the suite's own and the stand-in's certificate
// for localhost and 127.0.0.1, made once per suite.
#ifndef TESTING_TLS_STANDIN_TEST_H_
#define TESTING_TLS_STANDIN_TEST_H_

#include <utility>

#include <gtest/gtest.h>

#include "testing/standin.h"
#include "testing/test_pki.h"

namespace testing_support {

class TlsStandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = TestPki::Create("vexal test CA");
    ASSERT_TRUE(ca) << ca.error().text;
    auto cert = (*ca)->IssueServer("server", {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().text;
    pki_ = std::move(*ca).release();
    cert_ = new ServerCert(*cert);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete cert_;
    pki_ = nullptr;
    cert_ = nullptr;
  }

  // Stand-in options that serve `cert` (the suite's by default).
  static Options TlsOptions(const ServerCert* cert = nullptr) {
    Options options;
    options.cert_file = (cert != nullptr ? cert : cert_)->cert_file;
    options.key_file = (cert != nullptr ? cert : cert_)->key_file;
    return options;
  }

  static inline TestPki* pki_ = nullptr;      // the suite's authority
  static inline ServerCert* cert_ = nullptr;  // issued by pki_
};

}  // namespace testing_support

#endif  // TESTING_TLS_STANDIN_TEST_H_
