#ifndef DRV2H_IMAGE_DIGEST_H
#define DRV2H_IMAGE_DIGEST_H

// A keyed digest of the image's bytes as they are read, to tell at the end
// of the run whether the file still holds them, in two layers under keys
// drawn for the run, as UMAC and VHASH are made:
//
// - the image is cut into chunks of 64 little-endian 64-bit words (the last
//   one zero-padded), and each chunk hashed with NH: the sum, modulo 2^128,
//   of the products of its words taken in pairs, each word plus a word of
//   the chunk key modulo 2^64;
// - each chunk's 128 bits are cut into three numbers below 2^60, and the
//   polynomial whose coefficients they are evaluated, modulo the prime
//   2^61 - 1, at a polynomial key below 2^60.
//
// Two readings of one length that differ give one digest only where NH
// gives one chunk where they differ the same hash (at most 2^-64 for a
// uniform chunk key), or where the polynomial key is a root of the
// difference of the two polynomials (fewer roots than the 3 * 2^22
// coefficients of an image below 2 GiB: at most 2^23.6 / 2^60).  For any
// rewrite chosen without knowledge of the keys, that is a chance below
// 2^-36.  Where the keys can be foreseen, nothing bounds it.

#include <cstddef>

inline constexpr std::size_t image_digest_chunk_words = 64;
inline constexpr std::size_t image_digest_chunk_bytes = image_digest_chunk_words * 8;
// The bytes a start takes: the chunk key's words, then the polynomial key.
inline constexpr std::size_t image_digest_key_bytes = (image_digest_chunk_words + 1) * 8;

struct ImageDigest {
	unsigned long long chunk_key[image_digest_chunk_words] = {};
	unsigned long long polynomial_key = 0;
	unsigned long long sum = 0;
};

// The digest of no bytes, its keys made from the image_digest_key_bytes
// bytes drawn for the run.
ImageDigest start_digest(const unsigned char *drawn);

// Folds the `size` bytes in.  Every block of a reading but its last must be
// whole chunks; the same bytes in the same blocks give the same digest.
void digest_bytes(ImageDigest &digest, const unsigned char *bytes, std::size_t size);

// Whether two digests from the same start read the same bytes.
bool same_digest(const ImageDigest &a, const ImageDigest &b);

#endif
