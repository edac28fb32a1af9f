#include "vexal/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexal {
namespace {

std::string Hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

std::vector<unsigned char> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// FIPS 180-2's examples (appendix B), and the empty message.
TEST(DigestTest, Sha256OfPublishedMessages) {
  const struct {
    const char* name;
    std::string message;
    const char* digest;
  } cases[] = {
      {"empty", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"one block", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sha256Digest out{};
    ASSERT_TRUE(Sha256(c.message, out)) << DigestLibrary();
    EXPECT_EQ(Hex(out), c.digest);
  }
}

// RFC 4231's test cases 1 to 7 (case 5's output is truncated to 128 bits
// there), and the empty key, which the signer never uses but the
// interface allows.
TEST(DigestTest, HmacSha256OfPublishedCases) {
  std::vector<unsigned char> counting_key;
  for (unsigned char b = 0x01; b <= 0x19; ++b) counting_key.push_back(b);
  const struct {
    const char* name;
    std::vector<unsigned char> key;
    std::string data;
    const char* mac;  // a prefix of the full output's hex
  } cases[] = {
      {"case 1", std::vector<unsigned char>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2: a key shorter than the output", Bytes("Jefe"),
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::vector<unsigned char>(20, 0xaa),
       std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", counting_key, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5", std::vector<unsigned char>(20, 0x0c), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b"},
      {"case 6: a key longer than a block",
       std::vector<unsigned char>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7: key and data longer than a block",
       std::vector<unsigned char>(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than "
       "block-size data. The key needs to be hashed before being used by the "
       "HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and data", {}, "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sha256Digest out{};
    ASSERT_TRUE(HmacSha256(c.key, c.data, out)) << DigestLibrary();
    EXPECT_EQ(Hex(out).substr(0, std::string_view(c.mac).size()), c.mac);
  }
}

TEST(DigestTest, CleanseZeroesEveryByteAndOnlyThose) {
  std::string buffer = "xxSecret123xx";
  Cleanse(buffer.data() + 2, buffer.size() - 4);
  EXPECT_EQ(buffer, std::string("xx") + std::string(9, '\0') + "xx");
  Cleanse(nullptr, 0);  // nothing to overwrite
}

// The build links the library it was asked for.
TEST(DigestTest, LibraryIsTheOneTheBuildChose) {
  EXPECT_EQ(DigestLibrary(), VEXAL_TEST_DIGEST_LIBRARY);
}

}  // namespace
}  // namespace vexal
