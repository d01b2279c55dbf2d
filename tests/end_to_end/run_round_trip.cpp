// The round trip: the program's headers compiled by real compilers into a
// loader that must give the image back.

#include "case_name.h"
#include "run_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Image {
	const char *name;
	std::string bytes;
};

std::vector<Image> round_trip_images()
{
	std::string every_value;
	for (int round = 0; round < 16; round++)
		for (int b = 0; b < 256; b++)
			every_value += static_cast<char>(b ^ round);
	std::string mebibyte(1 << 20, '\0');
	unsigned state = 12345;
	for (auto &byte : mebibyte) {
		state = state * 1103515245u + 12345u;
		byte = static_cast<char>(state >> 24);
	}
	return {
		{"empty", ""},
		{"one_byte", "\xFF"},
		{"one_line", counting_bytes(16)},
		{"seventeen_bytes", "\r\n\x1a" + counting_bytes(14)},
		{"every_value_4_KiB", every_value},
		// Its literal, terminating zero included, just past the 65,535
		// bytes that older MSVC accepts.
		{"65535_bytes", counting_bytes(65535)},
		{"one_MiB", mebibyte},
	};
}


bool is_cplusplus(const std::string &compiler)
{
	return compiler.find("++") != std::string::npos;
}

// How a consumer is built: by a compiler of the build machine, by a cross
// compiler with GCC's command line, or by one with MSVC's.
enum class Compiler { native, foreign, msvc };

void check_consumer(const fs::path &dir, const std::string &compiler, Compiler kind,
                    const std::string &image)
{
	SCOPED_TRACE(compiler);
	if (compiler.find('/') == std::string::npos && find_in_path(compiler).empty()) {
		if (in_ci())
			ADD_FAILURE() << compiler << " is not installed";
		else
			GTEST_SKIP() << compiler << " is not installed, so it was not tried";
		return;
	}
	bool foreign = kind != Compiler::native;
	std::string exe = "consumer-" + fs::path(compiler).filename().string() +
	                  (foreign && options().windows ? ".exe" : "");
	Outcome built;
	if (kind == Compiler::msvc) {
		// MSVC's options begin with '/', as absolute paths do here, so the
		// source is named relative to the directory the compiler runs in.
		fs::copy_file(options().consumer, dir / "consumer.c",
		              fs::copy_options::overwrite_existing);
		built = run({compiler, "/nologo", "/W4", "/WX", "/TC", "/Fe" + exe, "consumer.c"}, dir);
	} else {
		built = run({compiler, "-Wall", "-Wextra", "-Werror", "-x",
		             is_cplusplus(compiler) ? "c++" : "c", "-I", dir.string(),
		             options().consumer, "-x", "none", "-o", (dir / exe).string()},
		            dir);
	}
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	std::vector<std::string> argv;
	if (foreign)
		argv = options().launcher;
	argv.push_back("./" + exe);
	argv.push_back("written.bin");
	Outcome ran = run(argv, dir);
	ASSERT_EQ(ran.status, 0) << ran.err;
	EXPECT_TRUE(read_file(dir / "written.bin") == image)
		<< "the array differs from the image";
}

// The names ctest shows.
DRV2H_CASE_PRINTS_ITS_NAME(Image)

class RoundTrip : public testing::TestWithParam<Image> {};

TEST_P(RoundTrip, CompilersGetTheImageBack)
{
	if (options().consumer.empty())
		GTEST_SKIP() << "no --consumer given";
	TempDir dir;
	write_file(dir.path / input, GetParam().bytes);
	Outcome got = run(program_command(), dir.path);
	ASSERT_EQ(got.status, 0) << got.out << got.err;
	for (const auto &compiler : options().compilers)
		check_consumer(dir.path, compiler, Compiler::native, GetParam().bytes);
	for (const auto &compiler : options().foreign_compilers)
		check_consumer(dir.path, compiler, Compiler::foreign, GetParam().bytes);
	for (const auto &compiler : options().msvc_compilers)
		check_consumer(dir.path, compiler, Compiler::msvc, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Images, RoundTrip, testing::ValuesIn(round_trip_images()),
                         testing::PrintToStringParamName());

} // namespace
