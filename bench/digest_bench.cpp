// The image's digest alone, over blocks of the size the run reads, in
// bytes of image per second: what the run adds to every block it reads.

#include "header_writer.h"
#include "image_digest.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_DigestImage(benchmark::State &state)
{
	const auto size = static_cast<std::size_t>(state.range(0));
	std::vector<unsigned char> image(size);
	for (std::size_t i = 0; i < size; i++)
		image[i] = static_cast<unsigned char>(i * 131 + 7);
	unsigned char drawn[image_digest_key_bytes];
	for (std::size_t i = 0; i < sizeof drawn; i++)
		drawn[i] = static_cast<unsigned char>(i * 37 + 1);
	for (auto _ : state) {
		ImageDigest digest = start_digest(drawn);
		for (std::size_t at = 0; at < size; at += sys_header_block_bytes) {
			std::size_t block = size - at < sys_header_block_bytes ? size - at : sys_header_block_bytes;
			digest_bytes(digest, image.data() + at, block);
		}
		benchmark::DoNotOptimize(digest);
	}
	state.SetBytesProcessed(static_cast<long long>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_DigestImage)->Arg(1 << 20)->Arg(16 << 20);
