#ifndef DRV2H_CASE_NAME_H
#define DRV2H_CASE_NAME_H

// The one printer of the tables of cases: a case prints as its name, in
// GoogleTest's messages and in the test names that
// testing::PrintToStringParamName() makes, so that ctest lists stable,
// readable names.  A table's file says so of its case type once, in the
// namespace of the type, where GoogleTest looks for it.

#include <ostream>

#define DRV2H_CASE_PRINTS_ITS_NAME(Case)                \
	[[maybe_unused]] void PrintTo(const Case &c, std::ostream *os) \
	{                                                   \
		*os << c.name;                                  \
	}

#endif
