#ifndef DRV2H_PACING_H
#define DRV2H_PACING_H

// The POSIX platform's policies, apart from the system calls that carry
// them out: how far the run lets the disk fall behind the header it
// writes, and how long it waits for a lease on the image to be broken.

#include "platform.h"

// At `now_ns`, once `done` has moved to what the disk has shown written
// back: the point the run must wait for the disk to reach, so that what is
// still in flight is what the disk writes in about a quarter of a second;
// or -1 where it need not wait.
long long pace_wait_until(WriteBack &pace, long long now_ns);

// How long an open refused for a lease is tried again: the system's
// lease-break-time as /proc gives it (`said`, or null where it cannot be
// read) and a second, after which the kernel has broken the lease itself.
long long lease_wait_ms(const char *said);
inline constexpr int lease_retry_ms = 10;

#endif
