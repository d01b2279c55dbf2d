#ifndef DRV2H_IMAGE_DIGEST_H
#define DRV2H_IMAGE_DIGEST_H

// A digest of the image's bytes as they are read, to tell at the end of
// the run whether the file still holds them.  Not a cryptographic one: it
// has to cost next to nothing beside the formatting, and it tells apart any
// two readings that differ in a single 8-byte word, since each step is a
// bijection of the lane's state.

#include <cstddef>

inline constexpr int image_digest_lanes = 4;

struct ImageDigest {
	unsigned long long lanes[image_digest_lanes] = {};
};

// Folds the `size` bytes in; the same bytes in the same blocks give the
// same digest.
void digest_bytes(ImageDigest &digest, const unsigned char *bytes, std::size_t size);

bool same_digest(const ImageDigest &a, const ImageDigest &b);

#endif
