// The image's digest: see image_digest.h.

#include "image_digest.h"

#include <cstring>

namespace {

const std::size_t word_bytes = sizeof(unsigned long long);
const std::size_t stripe_bytes = image_digest_lanes * word_bytes;
// Odd, so that multiplying by it is a bijection; the rotation brings the
// product's high bits, where a change of the low ones lands, back down.
const unsigned long long digest_multiplier = 0x9e3779b97f4a7c15ULL;
const int digest_rotation = 29;

unsigned long long folded(unsigned long long lane, unsigned long long word)
{
	unsigned long long mixed = (lane ^ word) * digest_multiplier;
	return mixed << digest_rotation | mixed >> (64 - digest_rotation);
}

} // namespace

void digest_bytes(ImageDigest &digest, const unsigned char *bytes, std::size_t size)
{
	// Four lanes of independent multiplications keep the processor's
	// multipliers busy; one would wait on each product in turn.
	std::size_t at = 0;
	for (; at + stripe_bytes <= size; at += stripe_bytes) {
		for (int lane = 0; lane < image_digest_lanes; lane++) {
			unsigned long long word;
			std::memcpy(&word, bytes + at + static_cast<std::size_t>(lane) * word_bytes,
			            word_bytes);
			digest.lanes[lane] = folded(digest.lanes[lane], word);
		}
	}
	// The tail, zero-padded into whole words: every block of a reading but
	// the last is whole stripes, and both readings split the image alike.
	for (int lane = 0; at < size; lane++, at += word_bytes) {
		unsigned long long word = 0;
		std::memcpy(&word, bytes + at, size - at < word_bytes ? size - at : word_bytes);
		digest.lanes[lane] = folded(digest.lanes[lane], word);
	}
}

bool same_digest(const ImageDigest &a, const ImageDigest &b)
{
	return std::memcmp(a.lanes, b.lanes, sizeof a.lanes) == 0;
}
