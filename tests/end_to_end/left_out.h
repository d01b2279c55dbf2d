#ifndef DRV2H_LEFT_OUT_H
#define DRV2H_LEFT_OUT_H

// Cases a leg leaves out.  A case that needs what its leg lacks (a shim
// preloaded into a native program, strace watching the program itself,
// a signal Wine keeps for itself, a file only POSIX has) is not
// registered there: the harness takes it out of its listing and its run,
// and says once how many it left out and why.  What a case can learn only
// by trying (the file system, what nobody may do) stays a skip in the case.

#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

// The cases whose full names match `pattern` (GoogleTest's filter
// patterns: * and ?) are left out where `why_not` gives a reason; "" keeps
// them.  It is asked once the harness has read its options.
bool leave_out_where(const char *pattern, std::function<std::string()> why_not);

#define DRV2H_LEFT_OUT_JOIN(a, b) a##b
#define DRV2H_LEFT_OUT_NAME(line) DRV2H_LEFT_OUT_JOIN(left_out_where_, line)
// At namespace scope, beside the cases it names.
#define LEAVE_OUT_WHERE(pattern, why_not)                                                \
	[[maybe_unused]] const bool DRV2H_LEFT_OUT_NAME(__LINE__) =                         \
		leave_out_where(pattern, [] { return std::string(why_not); })

// The rows of a table whose reason `why_not(row)` is not "", left out of
// the cases named `prefix` + "/" + the row's name (the instantiation's
// and the TEST_P's names, "Cases/Run.Behaves").  Returns the whole table,
// for testing::ValuesIn: the harness reads its options before the tables
// are made.
template <typename Rows, typename WhyNot>
auto leave_out_rows(const std::string &prefix, const Rows &rows, WhyNot why_not)
{
	using Row = std::decay_t<decltype(*std::begin(rows))>;
	for (const Row &row : rows) {
		std::string why = why_not(row);
		if (!why.empty()) {
			std::string name = prefix + "/" + row.name;
			(void)leave_out_where(name.c_str(), [why] { return why; });
		}
	}
	return std::vector<Row>(std::begin(rows), std::end(rows));
}

// Once the tables are registered: takes the left-out cases out of
// GoogleTest's filter and prints, one line each, "left out: N cases: why".
// A pattern that names no case is a fault of the suite: false, saying so.
bool leave_out_cases();

#endif
