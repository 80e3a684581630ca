// The system digests against published test vectors, whole and piece by piece.
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(Digest, KnownVectorsWholeAndInPieces) {
  const std::string million(1000000, 'a');
  const struct {
    DigestAlgorithm algorithm;
    std::string data, hex;
  } cases[] = {
      {DigestAlgorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestAlgorithm::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::md5, million, "7707d6ae4e027c70eea2a935c2296f21"},
      {DigestAlgorithm::sha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestAlgorithm::sha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::sha256, million,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const bool md5 = c.algorithm == DigestAlgorithm::md5;
    EXPECT_EQ(md5 ? md5_hex(c.data) : sha256_hex(c.data), c.hex) << c.data.size();
    Digest pieces(c.algorithm);
    // 4093 is not a multiple of the 64-byte block that both algorithms use, so the slices end
    // mid-block. The million-byte input gives 245 slices, and the last holds 1,000,000 − 244×4093
    // = 1,308 bytes. For "abc", substr clamps the single slice to 3 bytes, and empty input never
    // calls update at all.
    for (std::size_t at = 0; at < c.data.size(); at += 4093)
      pieces.update(std::string_view(c.data).substr(at, 4093));
    EXPECT_EQ(pieces.hex(), c.hex) << c.data.size();
  }
}

// hex() finishes the digest: 64 hex characters for SHA-256's 32 bytes. After that, a second hex()
// or any update() throws std::logic_error, so a caller must keep the first result.
TEST(Digest, IsFinishedOnce) {
  Digest d(DigestAlgorithm::sha256);
  d.update("abc");
  EXPECT_EQ(d.hex().size(), 64u);
  EXPECT_THROW(d.hex(), std::logic_error);
  EXPECT_THROW(d.update("x"), std::logic_error);
}

}  // namespace
}  // namespace orvane
