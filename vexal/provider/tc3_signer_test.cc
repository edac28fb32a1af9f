#include "vexal/provider/tc3_signer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace vexal {
namespace {

// The worked example of Tencent Cloud's "signature v3" page: the CVM action
// DescribeInstances, asked of cvm.tencentcloudapi.com at 1551113065
// (2019-02-25 16:44:25 UTC, already the 26th in UTC+8). The page prints the
// payload's hash, the canonical request and its hash, the string to sign,
// the signature and the Authorization value; the keys it shows are masked,
// and its figures are those of the masked texts taken as they stand. Two
// revisions of the page are checked: DNSPod's copy of it masks the ends of
// both keys with seven "*", the current one masks the whole SecretKey
// (thirty-two "*"). An older revision, with the keys ending in "EXAMPLE",
// signed content-type and host only (no x-tc-action): this signer always
// signs the three headers, so that revision does not apply.
const char kExamplePayload[] =
    R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})";
constexpr int64_t kExampleTimestamp = 1551113065;

Tc3Request ExampleRequest() {
  Tc3Request request;
  request.host = "cvm.tencentcloudapi.com";
  request.service = "cvm";
  request.action = "DescribeInstances";
  request.version = "2017-03-12";
  request.payload = kExamplePayload;
  return request;
}

TEST(Tc3SignerTest, DocumentedExample) {
  const std::string canonical =
      "POST\n"
      "/\n"
      "\n"
      "content-type:application/json; charset=utf-8\n"
      "host:cvm.tencentcloudapi.com\n"
      "x-tc-action:describeinstances\n"
      "\n"
      "content-type;host;x-tc-action\n"
      "35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064";
  const std::string string_to_sign =
      "TC3-HMAC-SHA256\n"
      "1551113065\n"
      "2019-02-25/cvm/tc3_request\n"
      "7019a55be8395899b900fb5564e4200d984910f34794a27cb3fb7d10ff6a1e84";
  const struct {
    const char* revision;
    std::string secret_id;
    std::string secret_key;
    std::string signature;
  } cases[] = {
      {"DNSPod's copy", "AKIDz8krbsJ5yKBZQpn74WFkmLPx3*******",
       "Gu5t9xGARNpq86cd98joQYCN3*******",
       "be4f67d323c78ab9acb7395e43c0dbcf822a9cfac32fea2449a7bc7726b770a3"},
      {"current", "AKID" + std::string(32, '*'), std::string(32, '*'),
       "10b1a37a7301a02ca19a647ad722d5e43b4b3cff309d421d85b46093f6ab6c4f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    const Tc3Signer signer(c.secret_id, c.secret_key);
    auto sig = signer.Sign(ExampleRequest(), kExampleTimestamp);
    ASSERT_TRUE(sig) << sig.error().text;
    EXPECT_EQ(sig->canonical_request, canonical);
    EXPECT_EQ(sig->hashed_canonical_request,
              "7019a55be8395899b900fb5564e4200d984910f34794a27cb3fb7d10ff6a1e84");
    EXPECT_EQ(sig->credential_scope, "2019-02-25/cvm/tc3_request");
    EXPECT_EQ(sig->string_to_sign, string_to_sign);
    EXPECT_EQ(sig->signature, c.signature);
    EXPECT_EQ(sig->authorization,
              "TC3-HMAC-SHA256 Credential=" + c.secret_id +
                  "/2019-02-25/cvm/tc3_request, "
                  "SignedHeaders=content-type;host;x-tc-action, Signature=" +
                  c.signature);
  }
}

TEST(Tc3SignerTest, HeadersOfARequest) {
  const Tc3Signer signer("AKIDz8krbsJ5yKBZQpn74WFkmLPx3*******",
                         "Gu5t9xGARNpq86cd98joQYCN3*******");
  auto headers = signer.Headers(ExampleRequest(), kExampleTimestamp);
  ASSERT_TRUE(headers) << headers.error().text;
  const std::vector<HttpHeader> want = {
      {"Content-Type", "application/json; charset=utf-8"},
      {"Host", "cvm.tencentcloudapi.com"},
      {"X-TC-Action", "DescribeInstances"},
      {"X-TC-Version", "2017-03-12"},
      {"X-TC-Timestamp", "1551113065"},
      {"Authorization",
       "TC3-HMAC-SHA256 Credential=AKIDz8krbsJ5yKBZQpn74WFkmLPx3*******/"
       "2019-02-25/cvm/tc3_request, SignedHeaders=content-type;host;x-tc-action, "
       "Signature=be4f67d323c78ab9acb7395e43c0dbcf822a9cfac32fea2449a7bc7726b770a3"},
  };
  EXPECT_EQ(*headers, want);
}

// The signed values are the headers lower-cased and trimmed, so a host or
// action in another letter case signs alike; the host keeps its port; the
// scope's date is the timestamp's UTC day, and the signature changes with
// every signed part.
TEST(Tc3SignerTest, WhatTheSignatureCovers) {
  const Tc3Signer signer("AKIDvexal", "a SecretKey of the test");
  auto base_request = ExampleRequest();
  base_request.host = "dnspod.tencentcloudapi.com";
  base_request.service = "dnspod";
  base_request.action = "DescribeRecordList";
  base_request.version = "2021-03-23";
  base_request.payload = R"({"Domain":"example.com"})";
  auto base = signer.Sign(base_request, kExampleTimestamp);
  ASSERT_TRUE(base) << base.error().text;

  auto same_case = base_request;
  same_case.host = "DNSPod.TencentCloudAPI.com";
  same_case.action = "describerecordlist";
  auto same = signer.Sign(same_case, kExampleTimestamp);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->signature, base->signature);

  const struct {
    const char* change;
    Tc3Request request;
    int64_t timestamp;
  } changes[] = {
      {"payload", [&] { auto r = base_request; r.payload += " "; return r; }(),
       kExampleTimestamp},
      {"host with port",
       [&] { auto r = base_request; r.host += ":8443"; return r; }(),
       kExampleTimestamp},
      {"action", [&] { auto r = base_request; r.action = "ModifyRecord"; return r; }(),
       kExampleTimestamp},
      {"service", [&] { auto r = base_request; r.service = "cvm"; return r; }(),
       kExampleTimestamp},
      {"content type",
       [&] { auto r = base_request; r.content_type = "application/json"; return r; }(),
       kExampleTimestamp},
      {"timestamp", base_request, kExampleTimestamp + 1},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    auto other = signer.Sign(c.request, c.timestamp);
    ASSERT_TRUE(other) << other.error().text;
    EXPECT_NE(other->signature, base->signature);
  }
  // The version is not signed: it goes in X-TC-Version alone.
  auto versioned = base_request;
  versioned.version = "2018-08-26";
  EXPECT_EQ(signer.Sign(versioned, kExampleTimestamp)->signature, base->signature);

  // The scope's date is the UTC day of the timestamp.
  const struct {
    int64_t timestamp;
    std::string scope;
  } days[] = {
      {1551139199, "2019-02-25/dnspod/tc3_request"},
      {1551139200, "2019-02-26/dnspod/tc3_request"},
      {2147483648, "2038-01-19/dnspod/tc3_request"},
  };
  for (const auto& d : days) {
    SCOPED_TRACE(d.timestamp);
    auto sig = signer.Sign(base_request, d.timestamp);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->credential_scope, d.scope);
    EXPECT_NE(sig->string_to_sign.find("\n" + std::to_string(d.timestamp) + "\n"),
              std::string::npos);
  }
}

TEST(Tc3SignerTest, RefusesWhatCannotGoOutAsOneHeaderLine) {
  const struct {
    const char* what;
    std::string secret_id;
    Tc3Request request;
  } cases[] = {
      {"CR LF in the action", "AKID",
       [] { auto r = ExampleRequest(); r.action = "A\r\nX-Evil: 1"; return r; }()},
      {"LF in the host", "AKID",
       [] { auto r = ExampleRequest(); r.host = "a\nb"; return r; }()},
      {"NUL in the version", "AKID",
       [] { auto r = ExampleRequest(); r.version = std::string("2021\0", 5); return r; }()},
      {"tab in the content type", "AKID",
       [] { auto r = ExampleRequest(); r.content_type = "a\tb"; return r; }()},
      {"DEL in the SecretId", "AK\x7fID", ExampleRequest()},
      {"no host", "AKID", [] { auto r = ExampleRequest(); r.host = ""; return r; }()},
      {"no action", "AKID", [] { auto r = ExampleRequest(); r.action = ""; return r; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Tc3Signer signer(c.secret_id, "key");
    EXPECT_FALSE(signer.Sign(c.request, kExampleTimestamp));
    EXPECT_FALSE(signer.Headers(c.request, kExampleTimestamp));
  }
}

// No text that leaves the signer holds the SecretKey, in any form the
// signing handles it: as given, after "TC3", lower-cased, or as hex.
TEST(Tc3SignerTest, SecretKeyAppearsInNoHeader) {
  const std::string key = "Zq8SecretKeyOfTheTest0123456789Ab";
  std::string key_hex;
  for (const unsigned char c : key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    key_hex += kDigits[c >> 4];
    key_hex += kDigits[c & 0x0f];
  }
  std::string key_lower = key;
  for (char& c : key_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> forms = {key, "TC3" + key, key_lower, key_hex,
                                          key.substr(0, 12), key.substr(20)};

  const Tc3Signer signer("AKIDvexal", key);
  auto request = ExampleRequest();
  request.payload = R"({"Domain":"example.com","Subdomain":"home"})";
  auto headers = signer.Headers(request, kExampleTimestamp);
  ASSERT_TRUE(headers);
  auto sig = signer.Sign(request, kExampleTimestamp);
  ASSERT_TRUE(sig);
  std::vector<std::string> texts = {
      sig->canonical_request, sig->hashed_canonical_request,
      sig->credential_scope,  sig->string_to_sign,
      sig->signature,         sig->authorization};
  for (const auto& h : *headers) {
    texts.push_back(h.name);
    texts.push_back(h.value);
  }
  for (const auto& text : texts) {
    for (const auto& form : forms) {
      EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << text;
    }
  }
}

TEST(Sha256HexTest, KnownDigests) {
  EXPECT_EQ(*Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*Sha256Hex(kExamplePayload),
            "35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064");
  // The whole input is hashed, a NUL byte and what follows it included.
  EXPECT_NE(*Sha256Hex(std::string("a\0b", 3)), *Sha256Hex("a"));
}

}  // namespace
}  // namespace vexal
