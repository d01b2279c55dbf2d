// Header bytes per second from the writer alone, into /dev/null through a
// buffer as large as the program's.

#include "header_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

std::vector<unsigned char> random_image(std::size_t size)
{
	std::vector<unsigned char> image(size);
	unsigned state = 2463534242u;
	for (auto &byte : image) {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		byte = static_cast<unsigned char>(state);
	}
	return image;
}

long header_size(const std::vector<unsigned char> &image)
{
	std::FILE *out = std::tmpfile();
	(void)write_sys_header(out, image.data(), static_cast<std::int32_t>(image.size()));
	long size = std::ftell(out);
	std::fclose(out);
	return size;
}

void BM_WriteHeader(benchmark::State &state)
{
	std::vector<unsigned char> image = random_image(static_cast<std::size_t>(state.range(0)));
	long text_size = header_size(image);
	std::FILE *sink = std::fopen("/dev/null", "w");
	std::setvbuf(sink, nullptr, _IOFBF, 1 << 20);
	for (auto _ : state) {
		(void)write_sys_header(sink, image.data(), static_cast<std::int32_t>(image.size()));
		std::fflush(sink);
	}
	std::fclose(sink);
	state.SetBytesProcessed(state.iterations() * text_size);
	state.counters["input_bytes_per_second"] = benchmark::Counter(
		static_cast<double>(image.size()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_WriteHeader)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

} // namespace
