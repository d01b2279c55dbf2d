// The image's digest as the Windows program makes it, built for Windows
// and run under Wine: on 32-bit x86, where the compiler has no 128-bit
// type, its products are made of 32-bit halves, and the digest of a fixed
// key and image must be the value the other builds give.

#include "image_digest.h"
#include "image_digest_for_tests.h"
#include "windows_unit.h"

#include <cstddef>

namespace {

using u64 = unsigned long long;

const u64 prime = (1ULL << 61) - 1;

// The fixed key and image of the known answer in image_digest_test.cpp,
// read as that test reads them: a first block of two chunks, then the rest.
void known_answer()
{
	UNIT_ASSERT(image_digest_chunk_bytes == 512 && image_digest_key_bytes == 520);
	static unsigned char drawn[image_digest_key_bytes];
	for (std::size_t i = 0; i < sizeof drawn; i++)
		drawn[i] = static_cast<unsigned char>(i * 13 + 5);
	const std::size_t size = 3 * 512 + 77, first = 2 * image_digest_chunk_bytes;
	static unsigned char image[size];
	for (std::size_t i = 0; i < size; i++)
		image[i] = static_cast<unsigned char>(i * 7 + 1 + (i >> 8) * 3);
	ImageDigest digest = start_digest(drawn);
	digest_bytes(digest, image, first);
	digest_bytes(digest, image + first, size - first);
	UNIT_EXPECT(digest.sum % prime == 0x1663ee223c1aa5f1ULL);
}

// The product of halves at the edges where a carry crosses a half.
void product_of_halves()
{
	struct Product {
		u64 a, b, high, low;
	};
	const Product products[] = {
		{~0ULL, ~0ULL, 0xfffffffffffffffeULL, 1},
		{0x123456789abcdef0ULL, 0xfedcba9876543210ULL, 0x121fa00ad77d7422ULL,
		 0x236d88fe5618cf00ULL},
		{0xffffffffULL, 0xffffffff00000001ULL, 0xfffffffeULL, 0x1ffffffffULL},
	};
	for (const Product &p : products) {
		u64 high = 0, low = 0;
		wide_product_of_halves(p.a, p.b, high, low);
		UNIT_EXPECT(high == p.high && low == p.low);
	}
}

const UnitCase cases[] = {
	{"ImageDigest.KnownAnswer", known_answer},
	{"ImageDigest.ProductOfHalvesIsTheWholeProduct", product_of_halves},
};

} // namespace

int main(int argc, char **argv)
{
	return run_unit_cases(cases, argc, argv);
}
