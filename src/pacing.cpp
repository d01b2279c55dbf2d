// The POSIX platform's policies: see pacing.h.

#include "pacing.h"

#include <cstdlib>

namespace {

// What may be in flight at the least: about two blocks of text, a quarter
// of a second on a disk of 2 MB/s.
const long long least_in_flight = 512 * 1024;
// What is in flight is kept to what the disk has been seen to write in
// this long: over the last window of that length, or, until one has
// passed, since the first block.  It is never more than the disk has
// written in all, so that a disk that takes its first writes at once and
// then slows down (a throttled one) cannot be taken for a fast one.
const long long in_flight_ns = 250000000;

// Linux breaks a lease itself once its holder has had lease-break-time to
// let go, 45 s unless /proc says otherwise; a second more, and the open
// gives up.
const long long default_lease_break_s = 45;
const long long lease_break_margin_s = 1;

} // namespace

long long pace_wait_until(WriteBack &pace, long long now_ns)
{
	if (pace.started_ns == 0) {
		pace.started_ns = now_ns;
		pace.window_start_ns = now_ns;
	} else if (now_ns - pace.window_start_ns >= in_flight_ns) {
		pace.window_bytes = pace.done - pace.window_start_done;
		pace.window_ns = now_ns - pace.window_start_ns;
		pace.window_start_ns = now_ns;
		pace.window_start_done = pace.done;
	}
	const long long seen_bytes = pace.window_ns > 0 ? pace.window_bytes : pace.done;
	const long long seen_ns = pace.window_ns > 0 ? pace.window_ns : now_ns - pace.started_ns;
	long long allowed = seen_ns > 0 ? seen_bytes * in_flight_ns / seen_ns : 0;
	if (allowed > pace.done)
		allowed = pace.done;
	if (allowed < least_in_flight)
		allowed = least_in_flight;
	return pace.started - pace.done > allowed ? pace.started - allowed : -1;
}

long long lease_wait_ms(const char *said)
{
	long long seconds = default_lease_break_s;
	if (said != nullptr) {
		char *end = nullptr;
		const long long given = std::strtoll(said, &end, 10);
		if (end != said && given >= 0)
			seconds = given;
	}
	return (seconds + lease_break_margin_s) * 1000;
}
