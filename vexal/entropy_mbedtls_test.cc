// The entropy every mbedTLS context of the process starts from: in a
// static router build, the getrandom(2) source of digest_mbedtls.cc, which
// needs no /dev; elsewhere mbedTLS's own.
#include <mbedtls/entropy.h>

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(MbedtlsEntropyTest, AFreshContextGathersEntropy) {
  std::array<std::array<unsigned char, MBEDTLS_ENTROPY_BLOCK_SIZE>, 2> out{};
  for (auto& block : out) {
    mbedtls_entropy_context context;
    mbedtls_entropy_init(&context);
    EXPECT_EQ(mbedtls_entropy_func(&context, block.data(), block.size()), 0);
    mbedtls_entropy_free(&context);
  }
  EXPECT_NE(out[0], out[1]);
  EXPECT_NE(out[0], decltype(out)::value_type{});
}

#if defined(MBEDTLS_ENTROPY_HARDWARE_ALT)
extern "C" int mbedtls_hardware_poll(void*, unsigned char*, size_t, size_t*);

TEST(MbedtlsEntropyTest, GetrandomSourceFillsWhatItIsAskedFor) {
  std::array<unsigned char, 300> buffer{};
  size_t got = 0;
  ASSERT_EQ(mbedtls_hardware_poll(nullptr, buffer.data(), buffer.size(), &got),
            0);
  EXPECT_EQ(got, buffer.size());
  // 300 random bytes hold a zero in their last 32 with chance ~2^-256.
  bool nonzero = false;
  for (size_t i = buffer.size() - 32; i < buffer.size(); ++i) {
    nonzero |= buffer[i] != 0;
  }
  EXPECT_TRUE(nonzero);
}
#endif

}  // namespace
