/*
 * Collects patterns of test names, each with a function that says why its cases are left out, and
 * turns them into negative patterns in GoogleTest's filter. Registration only stores the pair; the
 * functions are called when the filter is narrowed, which has to come after the tests are
 * registered and before they run. Matching is done here on full names, "Suite.Test".
 */
#include "left_out.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <utility>

namespace {

struct LeftOut {
	std::string pattern;
	std::function<std::string()> why_not;
};

std::vector<LeftOut> &left_out_patterns()
{
	// Local to the function, so that it is constructed on first use: registrations run while
	// namespace-scope objects are initialised, in no fixed order between source files.
	static std::vector<LeftOut> patterns;
	return patterns;
}

bool matches_pattern(const char *name, const char *pattern)
{
	if (*pattern == '\0')
		return *name == '\0';
	// The star first stands for nothing, then takes one character and tries again.
	if (*pattern == '*')
		return matches_pattern(name, pattern + 1) ||
		       (*name != '\0' && matches_pattern(name + 1, pattern));
	if (*name == '\0')
		return false;
	return (*pattern == '?' || *pattern == *name) && matches_pattern(name + 1, pattern + 1);
}

bool matches_any(const std::string &name, const std::string &patterns)
{
	size_t start = 0;
	for (;;) {
		size_t end = patterns.find(':', start);
		// For the last pattern `end` is npos, and substr stops at the string's end.
		std::string pattern = patterns.substr(start, end - start);
		if (matches_pattern(name.c_str(), pattern.c_str()))
			return true;
		if (end == std::string::npos)
			return false;
		start = end + 1;
	}
}

// Whether `name` matches `filter` (patterns joined by ':', then '-' and
// the patterns that take names out again), as GoogleTest reads a filter.
bool matches_filter(const std::string &name, const std::string &filter)
{
	size_t dash = filter.find('-');
	std::string positive = filter.substr(0, dash);
	// A filter such as "-A.x" has no positive part and starts from every name.
	if (!matches_any(name, positive.empty() ? "*" : positive))
		return false;
	return dash == std::string::npos || !matches_any(name, filter.substr(dash + 1));
}

} // namespace

bool leave_out_where(const char *pattern, std::function<std::string()> why_not)
{
	left_out_patterns().push_back({pattern, std::move(why_not)});
	// A value to initialise a namespace-scope constant with, which makes the call happen.
	return true;
}

bool leave_out_cases()
{
	const std::string filter = GTEST_FLAG_GET(filter);
	std::vector<std::string> reasons(left_out_patterns().size());
	std::vector<bool> named(left_out_patterns().size(), false);
	for (size_t i = 0; i < reasons.size(); i++)
		reasons[i] = left_out_patterns()[i].why_not();
	std::string left_out_names;
	std::map<std::string, int> counts;
	const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
	for (int s = 0; s < unit.total_test_suite_count(); s++) {
		const testing::TestSuite &suite = *unit.GetTestSuite(s);
		for (int t = 0; t < suite.total_test_count(); t++) {
			std::string name =
				std::string(suite.name()) + "." + suite.GetTestInfo(t)->name();
			for (size_t i = 0; i < reasons.size(); i++) {
				if (!matches_pattern(name.c_str(), left_out_patterns()[i].pattern.c_str()))
					continue;
				// Set before the reason is looked at, so a pattern whose cases are kept here still
				// counts as naming some.
				named[i] = true;
				if (reasons[i].empty() || !matches_filter(name, filter))
					continue;
				left_out_names += ":" + name;
				counts[reasons[i]]++;
				// One reason a case, so that no case is counted twice.
				break;
			}
		}
	}
	bool all_named = true;
	for (size_t i = 0; i < named.size(); i++)
		if (!named[i]) {
			std::fprintf(stderr, "run_test: the cases left out as %s are no cases\n",
			             left_out_patterns()[i].pattern.c_str());
			all_named = false;
		}
	if (!left_out_names.empty()) {
		// The names join the filter's negative patterns, or begin them.
		std::string narrowed = filter;
		// ":A.x:A.y" becomes "-A.x:A.y" after "*", but follows "*-B.z" unchanged.
		if (filter.find('-') == std::string::npos)
			left_out_names[0] = '-';
		narrowed += left_out_names;
		GTEST_FLAG_SET(filter, narrowed);
	}
	for (const auto &[why, count] : counts)
		std::printf("left out: %d case%s: %s\n", count, count == 1 ? "" : "s", why.c_str());
	std::fflush(stdout);
	return all_named;
}
