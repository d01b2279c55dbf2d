// The image's digest: see image_digest.h.

#include "image_digest.h"
#include "image_digest_for_tests.h"

#include <cstring>

namespace {

const std::size_t word_bytes = 8;
// 2^61 - 1: 2^61 is 1 modulo it, so a product is reduced by adding its
// bits from the 61st up to those below.
const unsigned long long field_prime = (1ULL << 61) - 1;
// Coefficients and the polynomial key below 2^60 keep every sum below
// 3 * 2^61 while only partly reduced: a sum times the key is then below
// 2^123, and its bits from the 61st up below half the bound.
const unsigned long long below_2_to_60 = (1ULL << 60) - 1;
const unsigned long long low_half_mask = 0xffffffffULL;

#ifdef __SIZEOF_INT128__
// The compilers' own 128-bit type, outside the standard.
__extension__ typedef unsigned __int128 unsigned_128;
#endif

void wide_product(unsigned long long a, unsigned long long b, unsigned long long &high,
                  unsigned long long &low)
{
#ifdef __SIZEOF_INT128__
	const unsigned_128 product = static_cast<unsigned_128>(a) * b;
	high = static_cast<unsigned long long>(product >> 64);
	low = static_cast<unsigned long long>(product);
#else
	wide_product_of_halves(a, b, high, low);
#endif
}

// Little-endian on every machine, in a form compilers make one load of.
unsigned long long word_at(const unsigned char *bytes)
{
	using u64 = unsigned long long;
	return u64{bytes[0]} | u64{bytes[1]} << 8 | u64{bytes[2]} << 16 | u64{bytes[3]} << 24 |
	       u64{bytes[4]} << 32 | u64{bytes[5]} << 40 | u64{bytes[6]} << 48 | u64{bytes[7]} << 56;
}

// NH of one whole chunk, modulo 2^128.  The sum is addition modulo 2^128,
// so it is kept in two parts, the pairs taken in turns, and added up at
// the end: each part's carries then wait on none of the other's.
void hash_chunk(const unsigned long long *key, const unsigned char *chunk,
                unsigned long long &high, unsigned long long &low)
{
	unsigned long long part_high[2] = {}, part_low[2] = {};
	for (std::size_t i = 0; i < image_digest_chunk_words; i += 4)
		for (std::size_t part = 0; part < 2; part++) {
			const std::size_t word = i + 2 * part;
			unsigned long long product_high, product_low;
			wide_product(word_at(chunk + word * word_bytes) + key[word],
			             word_at(chunk + (word + 1) * word_bytes) + key[word + 1], product_high,
			             product_low);
			part_low[part] += product_low;
			part_high[part] += product_high + (part_low[part] < product_low);
		}
	low = part_low[0] + part_low[1];
	high = part_high[0] + part_high[1] + (low < part_low[0]);
}

// The polynomial one coefficient further: the sum times the key plus the
// coefficient, congruent to it modulo the prime and reduced only as far as
// the bound above needs.  Equal readings give equal sums bit for bit, and
// unequal sums are unequal modulo the prime too.
unsigned long long folded(unsigned long long sum, unsigned long long key,
                          unsigned long long coefficient)
{
	unsigned long long high, low;
	wide_product(sum, key, high, low);
	return (low & field_prime) + (high << 3 | low >> 61) + coefficient;
}

void fold_chunk(ImageDigest &digest, const unsigned char *chunk)
{
	unsigned long long high, low;
	hash_chunk(digest.chunk_key, chunk, high, low);
	const unsigned long long coefficients[] = {low & below_2_to_60,
	                                           (low >> 60 | high << 4) & below_2_to_60, high >> 56};
	for (unsigned long long coefficient : coefficients)
		digest.sum = folded(digest.sum, digest.polynomial_key, coefficient);
}

} // namespace

void wide_product_of_halves(unsigned long long a, unsigned long long b, unsigned long long &high,
                            unsigned long long &low)
{
	const unsigned long long a_low = a & low_half_mask, a_high = a >> 32;
	const unsigned long long b_low = b & low_half_mask, b_high = b >> 32;
	const unsigned long long low_low = a_low * b_low, low_high = a_low * b_high;
	const unsigned long long high_low = a_high * b_low, high_high = a_high * b_high;
	const unsigned long long middle =
		(low_low >> 32) + (low_high & low_half_mask) + (high_low & low_half_mask);
	low = middle << 32 | (low_low & low_half_mask);
	high = high_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32);
}

ImageDigest start_digest(const unsigned char *drawn)
{
	ImageDigest digest;
	for (std::size_t i = 0; i < image_digest_chunk_words; i++)
		digest.chunk_key[i] = word_at(drawn + i * word_bytes);
	digest.polynomial_key = word_at(drawn + image_digest_chunk_bytes) & below_2_to_60;
	return digest;
}

void digest_bytes(ImageDigest &digest, const unsigned char *bytes, std::size_t size)
{
	std::size_t at = 0;
	for (; at + image_digest_chunk_bytes <= size; at += image_digest_chunk_bytes)
		fold_chunk(digest, bytes + at);
	// The last chunk zero-padded: both readings are of one length, so the
	// padding tells no two images apart that its absence would not.
	if (at < size) {
		unsigned char padded[image_digest_chunk_bytes] = {};
		std::memcpy(padded, bytes + at, size - at);
		fold_chunk(digest, padded);
	}
}

bool same_digest(const ImageDigest &a, const ImageDigest &b)
{
	return a.sum == b.sum;
}
