// The entropy of libcurl's TLS when libcurl is built on mbedTLS configured
// without a source of its own (MBEDTLS_NO_PLATFORM_ENTROPY and
// MBEDTLS_ENTROPY_HARDWARE_ALT, as tools/build-static builds it): mbedTLS's
// own source reads /dev/urandom under any C library but glibc, and a
// router's chroot or an empty root may have no /dev. getrandom(2) needs no
// file. Linked into the program only by such builds (VEXAL_MBEDTLS_ENTROPY).
#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace {
// MBEDTLS_ERR_ENTROPY_SOURCE_FAILED: libcurl links mbedTLS, the program
// does not include its headers.
constexpr int kSourceFailed = -0x003C;
}  // namespace

// Called by mbedTLS's entropy gathering, from any thread: fills `output`
// with `len` bytes from the kernel and sets `*olen` to how many it wrote.
// Returns 0, or kSourceFailed when the kernel gives none (then the
// handshake fails rather than run on weak randomness).
extern "C" int mbedtls_hardware_poll(void* /*data*/, unsigned char* output, std::size_t len,
                                     std::size_t* olen) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t got = getrandom(output + done, len - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      *olen = done;
      return kSourceFailed;
    }
    done += static_cast<std::size_t>(got);
  }
  *olen = done;
  return 0;
}
