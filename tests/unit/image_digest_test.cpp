// The image's digest: it is the two-layer hash its header defines, worked
// out here again another way, under keys drawn anew for each case; the
// same reading gives the same digest, and rewrites that a weaker fold would
// miss, from any keys, give another.

#include "case_name.h"
#include "image_digest.h"
#include "image_digest_for_tests.h"

#include <gtest/gtest.h>

#ifdef __unix__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using u64 = unsigned long long;

const u64 prime = (1ULL << 61) - 1;
// Starts drawn for each case, so that a verdict never rests on one key.
const int starts = 200;

// An image of whole chunks and a tail, read as two blocks, the first of
// whole chunks, as the run reads every block but the last.
const std::size_t first_block = 2 * image_digest_chunk_bytes;
const std::size_t image_size = first_block + 333;

std::vector<unsigned char> counting_image(std::size_t size = image_size)
{
	std::vector<unsigned char> image(size);
	for (std::size_t i = 0; i < image.size(); i++)
		image[i] = static_cast<unsigned char>(i * 7 + 1 + (i >> 8) * 3);
	return image;
}

std::vector<unsigned char> drawn_start(std::mt19937_64 &random)
{
	std::vector<unsigned char> drawn(image_digest_key_bytes);
	for (unsigned char &byte : drawn)
		byte = static_cast<unsigned char>(random());
	return drawn;
}

ImageDigest digest_of(const std::vector<unsigned char> &drawn,
                      const std::vector<unsigned char> &image)
{
	ImageDigest digest = start_digest(drawn.data());
	const std::size_t first = image.size() < first_block ? image.size() : first_block;
	digest_bytes(digest, image.data(), first);
	digest_bytes(digest, image.data() + first, image.size() - first);
	return digest;
}

// --- the hash worked out another way: bit by bit, fully reduced --------------

struct U128 {
	u64 high, low;
};

U128 add(U128 a, U128 b)
{
	const u64 low = a.low + b.low;
	return {a.high + b.high + (low < a.low), low};
}

U128 product_bit_by_bit(u64 a, u64 b)
{
	U128 product = {0, 0}, shifted = {0, a};
	for (int bit = 0; bit < 64; bit++) {
		if ((b >> bit & 1) != 0)
			product = add(product, shifted);
		shifted = {shifted.high << 1 | shifted.low >> 63, shifted.low << 1};
	}
	return product;
}

u64 add_mod(u64 a, u64 b)
{
	const u64 sum = a + b;
	return sum >= prime ? sum - prime : sum;
}

u64 mul_mod(u64 a, u64 b)
{
	u64 product = 0;
	for (int bit = 63; bit >= 0; bit--) {
		product = add_mod(product, product);
		if ((b >> bit & 1) != 0)
			product = add_mod(product, a);
	}
	return product;
}

u64 reduced(u64 value)
{
	return value % prime;
}

u64 little_endian_word(const std::vector<unsigned char> &bytes, std::size_t at)
{
	u64 word = 0;
	for (std::size_t i = 0; i < 8; i++)
		word |= static_cast<u64>(at + i < bytes.size() ? bytes[at + i] : 0) << (8 * i);
	return word;
}

u64 reference_digest(const std::vector<unsigned char> &drawn,
                     const std::vector<unsigned char> &image)
{
	std::vector<u64> key(image_digest_chunk_words);
	for (std::size_t i = 0; i < key.size(); i++)
		key[i] = little_endian_word(drawn, 8 * i);
	const u64 polynomial_key = little_endian_word(drawn, image_digest_chunk_bytes) % (1ULL << 60);
	u64 sum = 0;
	for (std::size_t chunk = 0; chunk < image.size(); chunk += image_digest_chunk_bytes) {
		U128 nh = {0, 0};
		for (std::size_t i = 0; i < image_digest_chunk_words; i += 2)
			nh = add(nh, product_bit_by_bit(little_endian_word(image, chunk + 8 * i) + key[i],
			                                little_endian_word(image, chunk + 8 * i + 8) +
			                                        key[i + 1]));
		const u64 coefficients[] = {nh.low % (1ULL << 60),
		                            (nh.low >> 60 | nh.high << 4) % (1ULL << 60), nh.high >> 56};
		for (u64 coefficient : coefficients)
			sum = add_mod(mul_mod(sum, polynomial_key), coefficient);
	}
	return sum;
}

// --- the cases ------------------------------------------------------------------

TEST(ImageDigest, IsTheTwoLayerHashOfItsHeader)
{
	std::mt19937_64 random(1);
	// No bytes, a part of a word, a word, a chunk less a byte, a chunk, and
	// blocks with tails.
	const std::size_t chunk = image_digest_chunk_bytes;
	const std::size_t sizes[] = {0, 5, 8, chunk - 1, chunk, chunk + 1, first_block, image_size,
	                             3 * chunk + 77};
	for (std::size_t size : sizes)
		for (int start = 0; start < 20; start++) {
			const std::vector<unsigned char> drawn = drawn_start(random);
			std::vector<unsigned char> image(size);
			for (unsigned char &byte : image)
				byte = static_cast<unsigned char>(random());
			ASSERT_EQ(reduced(digest_of(drawn, image).sum), reference_digest(drawn, image))
				<< "an image of " << size << " bytes";
		}
}

// The digest of a fixed image under fixed keys, its value worked out once
// by the reference above and stated here: the chunk of 64 words, the key
// of 65 words (the polynomial's last) and the three coefficients of each
// chunk's sum are the digest's definition, which nothing else pins (the
// reference follows the header's constants).
TEST(ImageDigest, KnownAnswer)
{
	ASSERT_EQ(image_digest_chunk_bytes, 512u);
	ASSERT_EQ(image_digest_key_bytes, 520u);
	std::vector<unsigned char> drawn(image_digest_key_bytes);
	for (std::size_t i = 0; i < drawn.size(); i++)
		drawn[i] = static_cast<unsigned char>(i * 13 + 5);
	const std::vector<unsigned char> image = counting_image(3 * 512 + 77);
	EXPECT_EQ(reduced(digest_of(drawn, image).sum), 0x1663ee223c1aa5f1ULL);
	EXPECT_EQ(reference_digest(drawn, image), 0x1663ee223c1aa5f1ULL);
}

// Keys at their largest: the partly reduced sums stay below 2^64 however
// large the words and the keys are.
TEST(ImageDigest, LargestKeysAndWordsKeepTheBound)
{
	const std::vector<unsigned char> drawn(image_digest_key_bytes, 0xff);
	const std::vector<unsigned char> image(4096, 0xff);
	EXPECT_EQ(reduced(digest_of(drawn, image).sum), reference_digest(drawn, image));
}

TEST(ImageDigest, PolynomialKeyIsBelow2To60AndChunkKeyAsDrawn)
{
	std::mt19937_64 random(2);
	for (int start = 0; start < starts; start++) {
		const std::vector<unsigned char> drawn = drawn_start(random);
		const ImageDigest digest = start_digest(drawn.data());
		EXPECT_LT(digest.polynomial_key, 1ULL << 60);
		EXPECT_EQ(digest.polynomial_key,
		          little_endian_word(drawn, image_digest_chunk_bytes) % (1ULL << 60));
		for (std::size_t i = 0; i < image_digest_chunk_words; i++)
			EXPECT_EQ(digest.chunk_key[i], little_endian_word(drawn, 8 * i));
		EXPECT_EQ(digest.sum, 0u);
	}
}

TEST(ImageDigest, SameReadingSameDigest)
{
	std::mt19937_64 random(3);
	const std::vector<unsigned char> drawn = drawn_start(random);
	EXPECT_TRUE(same_digest(digest_of(drawn, counting_image()), digest_of(drawn, counting_image())));
}

TEST(ImageDigest, EveryBitOfEveryByteCounts)
{
	std::mt19937_64 random(4);
	const std::vector<unsigned char> drawn = drawn_start(random);
	const ImageDigest read = digest_of(drawn, counting_image());
	int unseen = 0;
	for (std::size_t at = 0; at < image_size; at++)
		for (int bit = 0; bit < 8; bit++) {
			std::vector<unsigned char> changed = counting_image();
			changed[at] = static_cast<unsigned char>(changed[at] ^ (1u << bit));
			unseen += same_digest(digest_of(drawn, changed), read);
		}
	EXPECT_EQ(unseen, 0) << "single-bit changes the digest does not see";
}

// Rewrites made of the image's own words, each tried from many starts:
// none may give the digest of the image as read.
struct Rewrite {
	const char *name;
	void (*apply)(std::vector<unsigned char> &image);
};

DRV2H_CASE_PRINTS_ITS_NAME(Rewrite)

void xor_word(std::vector<unsigned char> &image, std::size_t word, u64 change)
{
	u64 value;
	std::memcpy(&value, image.data() + 8 * word, 8);
	value ^= change;
	std::memcpy(image.data() + 8 * word, &value, 8);
}

void swap_words(std::vector<unsigned char> &image, std::size_t a, std::size_t b)
{
	for (std::size_t i = 0; i < 8; i++)
		std::swap(image[8 * a + i], image[8 * b + i]);
}

const Rewrite rewrites[] = {
	// The two words of an NH pair swapped: a product without its key's
	// words would not change.
	{"the_words_of_a_pair_swapped", [](std::vector<unsigned char> &image) { swap_words(image, 2, 3); }},
	// Two pairs swapped within a chunk, and two chunks' first pairs.
	{"two_pairs_swapped",
	 [](std::vector<unsigned char> &image) {
		 swap_words(image, 0, 4);
		 swap_words(image, 1, 5);
	 }},
	{"two_chunks_swapped",
	 [](std::vector<unsigned char> &image) {
		 for (std::size_t i = 0; i < image_digest_chunk_words; i++)
			 swap_words(image, i, i + image_digest_chunk_words);
	 }},
	// A word moved one place on, the words between moved back.
	{"a_word_moved_across_a_chunk",
	 [](std::vector<unsigned char> &image) {
		 for (std::size_t i = image_digest_chunk_words - 2; i < image_digest_chunk_words + 2; i++)
			 swap_words(image, i, i + 1);
	 }},
	{"a_word_made_zero",
	 [](std::vector<unsigned char> &image) { std::memset(image.data() + 8 * 9, 0, 8); }},
	{"the_last_byte_of_the_tail",
	 [](std::vector<unsigned char> &image) { image.back() = static_cast<unsigned char>(~image.back()); }},
	{"the_first_byte_of_the_tail_chunk",
	 [](std::vector<unsigned char> &image) {
		 const std::size_t at = image_size / image_digest_chunk_bytes * image_digest_chunk_bytes;
		 image[at] = static_cast<unsigned char>(~image[at]);
	 }},
	// Where the top bits of an NH sum land: the third coefficient.
	{"the_top_bit_of_a_pair_s_words",
	 [](std::vector<unsigned char> &image) {
		 xor_word(image, 6, 1ULL << 63);
		 xor_word(image, 7, 1ULL << 63);
	 }},
};

class Rewritten : public testing::TestWithParam<Rewrite> {};

TEST_P(Rewritten, IsSeenFromEveryStart)
{
	std::mt19937_64 random(5);
	int unseen = 0;
	for (int start = 0; start < starts; start++) {
		const std::vector<unsigned char> drawn = drawn_start(random);
		std::vector<unsigned char> changed = counting_image();
		GetParam().apply(changed);
		ASSERT_NE(changed, counting_image());
		unseen += same_digest(digest_of(drawn, changed), digest_of(drawn, counting_image()));
	}
	EXPECT_EQ(unseen, 0) << "starts from which the rewrite is unseen";
}

INSTANTIATE_TEST_SUITE_P(ImageDigest, Rewritten, testing::ValuesIn(rewrites),
                         testing::PrintToStringParamName());

// The pair that cancels in a multiply-and-rotate fold whatever its start:
// bit 63 of a word and bit 28 of the word a stripe of four on, at every
// word of the image that has one.
TEST(ImageDigest, RotationPairsAreSeenEverywhere)
{
	std::mt19937_64 random(6);
	const std::size_t words = image_size / 8;
	int unseen = 0;
	for (std::size_t word = 0; word + 4 < words; word++) {
		const std::vector<unsigned char> drawn = drawn_start(random);
		std::vector<unsigned char> changed = counting_image();
		xor_word(changed, word, 1ULL << 63);
		xor_word(changed, word + 4, 1ULL << 28);
		unseen += same_digest(digest_of(drawn, changed), digest_of(drawn, counting_image()));
	}
	EXPECT_EQ(unseen, 0) << "places where the pair is unseen";
}

#ifdef __unix__
// A block that ends where memory ends, a page that cannot be read after
// it: the digest reads none of it, at any tail's length, whole words and
// chunks or not.  A read past the block ends the test by SIGSEGV.
TEST(ImageDigest, ReadsNothingPastTheBlock)
{
	const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	void *mapped =
		mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(mapped, MAP_FAILED);
	auto *end = static_cast<unsigned char *>(mapped) + page;
	ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
	std::mt19937_64 random(8);
	const std::vector<unsigned char> drawn = drawn_start(random);
	const std::size_t sizes[] = {1, 7, 8, 9, 127, 128, 129, 333, page};
	for (std::size_t size : sizes) {
		unsigned char *block = end - size;
		for (std::size_t i = 0; i < size; i++)
			block[i] = static_cast<unsigned char>(i * 7 + 1);
		ImageDigest digest = start_digest(drawn.data());
		digest_bytes(digest, block, size);
		const std::vector<unsigned char> image(block, end);
		EXPECT_EQ(reduced(digest.sum), reference_digest(drawn, image)) << size << " bytes";
	}
	(void)munmap(mapped, 2 * page);
}
#endif

// The 128-bit product of 64-bit halves, where the compiler gives no wider
// type: at the edges where a carry crosses a half, and at random.
TEST(ImageDigest, ProductOfHalvesIsTheWholeProduct)
{
	std::vector<std::pair<u64, u64>> factors = {
		{0, 0}, {1, 1}, {~0ULL, ~0ULL}, {~0ULL, 2}, {0xffffffffULL, 0xffffffffULL},
		{1ULL << 32, 1ULL << 32}, {0xffffffffULL << 32, ~0ULL}, {0x80000000ULL, 0x1ffffffffULL}};
	std::mt19937_64 random(7);
	for (int i = 0; i < 1000; i++)
		factors.emplace_back(random(), random());
	for (const auto &[a, b] : factors) {
		u64 high = 0, low = 0;
		wide_product_of_halves(a, b, high, low);
		const U128 expected = product_bit_by_bit(a, b);
		EXPECT_EQ(high, expected.high) << a << " * " << b;
		EXPECT_EQ(low, expected.low) << a << " * " << b;
	}
}

} // namespace
