// Header bytes per second from the formatter alone, into memory, a block
// at a time as the program forms it.

#include "header_writer.h"
#include "header_writer_for_tests.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

std::vector<unsigned char> random_image(std::size_t size)
{
	std::vector<unsigned char> image(size);
	// The fixed nonzero seed gives every run the same bytes, and these xorshift steps never take a
	// nonzero state to zero.
	unsigned state = 2463534242u;
	for (auto &byte : image) {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		byte = static_cast<unsigned char>(state);
	}
	return image;
}

void BM_FormatHeader(benchmark::State &state)
{
	std::vector<unsigned char> image = random_image(static_cast<std::size_t>(state.range(0)));
	const auto length = static_cast<std::int32_t>(image.size());
	const SysHeaderFormatter formatter = sys_header_formatter();
	std::vector<char> text(sys_header_text_room);
	for (auto _ : state) {
		char *end = put_sys_header_prologue(text.data(), length);
		for (std::size_t at = 0;;) {
			std::size_t count = std::min(sys_header_block_bytes, image.size() - at);
			// Blocks are 65536 bytes, so the 64 KiB image is last at once, while 1 MiB takes
			// sixteen passes.
			bool last = at + count == image.size();
			end = put_sys_header_block(end, image.data() + at, count, last, formatter);
			benchmark::DoNotOptimize(text.data());
			// Makes the compiler treat the text as read, so stores that the next block overwrites
			// are not dropped.
			benchmark::ClobberMemory();
			if (last)
				break;
			at += count;
			// Later blocks restart at the buffer's front, so one block's room serves any image.
			end = text.data();
		}
	}
	// Counts header text; the counter below gives image bytes, scaled by the iterations.
	state.SetBytesProcessed(state.iterations() *
	                        static_cast<std::int64_t>(sys_header_size(length)));
	state.counters["input_bytes_per_second"] = benchmark::Counter(
		static_cast<double>(image.size()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_FormatHeader)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

} // namespace
