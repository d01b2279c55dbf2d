// The harness of the end-to-end suite: the built program end to end, each
// case in a directory of its own (run_cases.cpp, run_interrupt.cpp), and
// the round trip through real compilers (run_round_trip.cpp).
//
//   run_test --program PATH [--launcher WORD]...
//            [--target posix|windows|windows64|emulated]
//            [--sanitized] [--consumer consumer.c]
//            [--compiler CC]... [--foreign-compiler CC]...
//            [--msvc-compiler CL]... [--pause-shim LIBRARY]
//            [--allocation-shim LIBRARY] [--fault-shim LIBRARY]
//            [--disk-shim LIBRARY] [--windows-helper PROGRAM]
//
// --launcher runs the program (and what --foreign-compiler and
// --msvc-compiler build) under another command, such as wine, one word
// per --launcher.  --target emulated is a POSIX program under an emulator
// (qemu-user), where the cases that the emulator changes are left out.
// --msvc-compiler takes a compiler with MSVC's command line (a clang-cl
// driver that knows its SDK).  --pause-shim, --allocation-shim,
// --fault-shim and --disk-shim are tests/shims/pause_shim.cpp,
// tests/shims/allocation_shim.cpp, tests/shims/fault_shim.cpp and tests/shims/disk_shim.cpp
// built, for the cases that need a moment, a failure or a simulated disk
// inside the program.  --windows-helper is tests/windows/windows_helper.cpp
// built for the Windows target, run under the launcher too.

#include "run_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The harness's own arguments; GoogleTest's (--gtest_*) are left to it.
bool read_options(int argc, char **argv)
{
	Options &opts = options();
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		bool has_value = i + 1 < argc;
		if (arg.rfind("--gtest_", 0) == 0)
			continue;
		if (arg == "--program" && has_value)
			opts.program = fs::absolute(argv[++i]).string();
		else if (arg == "--launcher" && has_value)
			opts.launcher.push_back(argv[++i]);
		else if (arg == "--target" && has_value) {
			std::string target = argv[++i];
			opts.windows = target == "windows" || target == "windows64";
			opts.windows64 = target == "windows64";
			opts.emulated = target == "emulated";
		}
		else if (arg == "--sanitized")
			opts.sanitized = true;
		else if (arg == "--consumer" && has_value)
			opts.consumer = fs::absolute(argv[++i]).string();
		else if (arg == "--compiler" && has_value)
			opts.compilers.push_back(argv[++i]);
		else if (arg == "--foreign-compiler" && has_value)
			opts.foreign_compilers.push_back(argv[++i]);
		else if (arg == "--msvc-compiler" && has_value)
			opts.msvc_compilers.push_back(argv[++i]);
		else if (arg == "--pause-shim" && has_value)
			opts.pause_shim = fs::absolute(argv[++i]).string();
		else if (arg == "--allocation-shim" && has_value)
			opts.allocation_shim = fs::absolute(argv[++i]).string();
		else if (arg == "--fault-shim" && has_value)
			opts.fault_shim = fs::absolute(argv[++i]).string();
		else if (arg == "--disk-shim" && has_value)
			opts.disk_shim = fs::absolute(argv[++i]).string();
		else if (arg == "--windows-helper" && has_value)
			opts.windows_helper = fs::absolute(argv[++i]).string();
		else {
			std::fprintf(stderr, "run_test: unknown argument %s\n", arg.c_str());
			return false;
		}
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	// The tables leave out the rows this leg cannot run as GoogleTest
	// makes them, so the options come first.
	if (!read_options(argc, argv))
		return 2;
	testing::InitGoogleTest(&argc, argv);
	if (!leave_out_cases())
		return 2;
	Options &opts = options();
	if (GTEST_FLAG_GET(list_tests))
		return RUN_ALL_TESTS();
	start_janitor();
	opts.own_mount_namespace = enter_own_mount_namespace();
	TempDir tool_temp;
	opts.tool_temp = tool_temp.path.string();
	if (opts.program.empty()) {
		std::fprintf(stderr, "run_test: --program is required\n");
		return 2;
	}
	const char *wine_prefix = std::getenv("WINEPREFIX");
	if (!opts.launcher.empty() &&
	    (wine_prefix == nullptr || !fs::exists(fs::path(wine_prefix) / "system.reg"))) {
		// The launcher's first start may set itself up (Wine creates its
		// prefix) and say so; that is not the program's output.  Under
		// CTest a fixture has made the prefix already.
		TempDir warm_up;
		run(program_command(), warm_up.path);
	}
	return RUN_ALL_TESTS();
}
