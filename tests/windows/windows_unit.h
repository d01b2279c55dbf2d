#ifndef DRV2H_WINDOWS_UNIT_H
#define DRV2H_WINDOWS_UNIT_H

// The few lines of harness that the Windows unit tests run under: they are
// built by toolchains with no C++ library for GoogleTest (clang-cl over
// Wine's SDK).  Each case is a named function in a table; the program runs
// them all, or the one that --gtest_filter=NAME names, and speaks as
// GoogleTest does, "[       OK ] NAME", "[  SKIPPED ] NAME" with why above
// it, or "[  FAILED  ] NAME" with each failed check above it, ending with
// status 1 when any failed.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string.h> // strncmp, which the clang-cl build's <cstring> leaves out of std

struct UnitCase {
	const char *name;
	void (*run)();
};

inline bool &unit_case_failed()
{
	static bool failed = false;
	return failed;
}

inline bool &unit_case_skipped()
{
	static bool skipped = false;
	return skipped;
}

inline void unit_failure(const char *file, int line, const char *what)
{
	(void)std::printf("%s:%d: Failure: %s\n", file, line, what);
	unit_case_failed() = true;
}

// Ends the case, saying why it cannot be made here.
#define UNIT_SKIP(why)                                                               \
	do {                                                                           \
		(void)std::printf("%s\n", why);                                            \
		unit_case_skipped() = true;                                                \
		return;                                                                    \
	} while (false)

// A check that, failed, fails the case and lets it go on.
#define UNIT_EXPECT(condition)                                                       \
	do {                                                                           \
		if (!(condition))                                                          \
			unit_failure(__FILE__, __LINE__, #condition);                          \
	} while (false)

// A check that, failed, ends the case.
#define UNIT_ASSERT(condition)                                                       \
	do {                                                                           \
		if (!(condition)) {                                                        \
			unit_failure(__FILE__, __LINE__, #condition);                          \
			return;                                                                \
		}                                                                          \
	} while (false)

template <std::size_t count>
int run_unit_cases(const UnitCase (&cases)[count], int argc, char **argv)
{
	const char filter_option[] = "--gtest_filter=";
	const char *filter = "*";
	for (int i = 1; i < argc; i++)
		if (strncmp(argv[i], filter_option, sizeof filter_option - 1) == 0)
			filter = argv[i] + sizeof filter_option - 1;
	int failed = 0, ran = 0;
	for (const UnitCase &c : cases) {
		if (std::strcmp(filter, "*") != 0 && std::strcmp(filter, c.name) != 0)
			continue;
		ran++;
		unit_case_failed() = false;
		unit_case_skipped() = false;
		(void)std::printf("[ RUN      ] %s\n", c.name);
		c.run();
		(void)std::printf("%s %s\n",
		                  unit_case_failed()    ? "[  FAILED  ]"
		                  : unit_case_skipped() ? "[  SKIPPED ]"
		                                        : "[       OK ]",
		                  c.name);
		failed += unit_case_failed();
	}
	(void)std::printf("%d of %d cases failed\n", failed, ran);
	(void)std::fflush(stdout);
	return failed > 0 || ran == 0 ? 1 : 0;
}

#endif
