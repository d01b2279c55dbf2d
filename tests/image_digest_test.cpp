// The image's digest: the same reading gives the same digest, and a reading
// that differs anywhere, in a whole stripe or in the tail of a block, gives
// another.

#include "image_digest.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// An image of whole 32-byte stripes and a tail, read as two blocks, the
// first of whole stripes, as the run reads every block but the last.
const std::size_t first_block = 640;
const std::size_t image_size = first_block + 333;

std::vector<unsigned char> counting_image()
{
	std::vector<unsigned char> image(image_size);
	for (std::size_t i = 0; i < image.size(); i++)
		image[i] = static_cast<unsigned char>(i * 7 + 1);
	return image;
}

ImageDigest digest_of(const std::vector<unsigned char> &image)
{
	ImageDigest digest = {};
	digest_bytes(digest, image.data(), first_block);
	digest_bytes(digest, image.data() + first_block, image.size() - first_block);
	return digest;
}

TEST(ImageDigest, SameReadingSameDigest)
{
	EXPECT_TRUE(same_digest(digest_of(counting_image()), digest_of(counting_image())));
}

TEST(ImageDigest, EveryBitOfEveryByteCounts)
{
	const ImageDigest read = digest_of(counting_image());
	int unseen = 0;
	for (std::size_t at = 0; at < image_size; at++)
		for (int bit = 0; bit < 8; bit++) {
			std::vector<unsigned char> changed = counting_image();
			changed[at] = static_cast<unsigned char>(changed[at] ^ (1u << bit));
			unseen += same_digest(digest_of(changed), read);
		}
	EXPECT_EQ(unseen, 0) << "single-bit changes the digest does not see";
}

// Two bytes swapped, within a word, between lanes, between stripes, and
// between the blocks: the same bytes in another order are another image.
TEST(ImageDigest, OrderCounts)
{
	const ImageDigest read = digest_of(counting_image());
	const std::size_t swaps[][2] = {{0, 1}, {0, 8}, {3, 35}, {100, 900}, {first_block - 1, first_block}};
	for (const auto &swap : swaps) {
		std::vector<unsigned char> changed = counting_image();
		std::swap(changed[swap[0]], changed[swap[1]]);
		EXPECT_FALSE(same_digest(digest_of(changed), read)) << swap[0] << " and " << swap[1];
	}
}

// Pairs of changes, in one word and in the word its lane folds next, that
// would cancel in a weaker fold: a bit and that bit turned by the rotation
// (a fold without its multiplication), the top bit of both (without its
// rotation, a product never carries a change downwards).
TEST(ImageDigest, ChangesThatCancelInAWeakerFoldCount)
{
	struct PairedChange {
		const char *name;
		unsigned long long first, next;
	};
	const PairedChange pairs[] = {
		{"a_bit_and_its_rotation", 1ULL, 1ULL << 29},
		{"the_top_bit_of_both", 1ULL << 63, 1ULL << 63},
	};
	const std::size_t word = sizeof(unsigned long long);
	const std::size_t lane_next = image_digest_lanes * word;
	const ImageDigest read = digest_of(counting_image());
	for (const PairedChange &pair : pairs) {
		std::vector<unsigned char> changed = counting_image();
		const std::pair<std::size_t, unsigned long long> changes[] = {
			{word, pair.first}, {word + lane_next, pair.next}};
		for (const auto &[at, change] : changes) {
			unsigned long long value;
			std::memcpy(&value, changed.data() + at, word);
			value ^= change;
			std::memcpy(changed.data() + at, &value, word);
		}
		EXPECT_FALSE(same_digest(digest_of(changed), read)) << pair.name;
	}
}

} // namespace
