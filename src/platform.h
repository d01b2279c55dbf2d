#ifndef DRV2H_PLATFORM_H
#define DRV2H_PLATFORM_H

// The primitives of a run that differ by platform, one file for each:
// platform_posix.cpp (with its policies in pacing.cpp) and
// platform_windows.cpp.  The steps that use them are main.cpp's,
// input_check.cpp's and temp_header.cpp's.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#ifndef _WIN32
#include <signal.h>
#endif

inline constexpr char input_name[] = "drv.sys";
inline constexpr char header_name[] = "_SYS_BIN.h";

// --- interruptions ----------------------------------------------------------

// Has every catchable signal whose default ends the process, but SIGPIPE
// and SIGXFSZ (on Windows: Ctrl-C, Ctrl-Break, and the console's close,
// log-off and shutdown events), call `cleanup` and then end the run as they
// would have; one that the process inherits as ignored stays ignored.
// `cleanup` must be async-signal-safe; on Windows it runs on the console's
// thread, with the main one held (see hold_interruptions).  Also ignores
// SIGXFSZ, so that past a file-size limit a write fails instead of killing
// the run.  False when a handler could not be installed.
bool catch_interruptions(void (*cleanup)());

// What hold_interruptions saved, for release_interruptions.
struct InterruptionHold {
	bool held;
#ifndef _WIN32
	sigset_t previous;
#endif
};

// Holds the interruptions back while a file of the run comes to exist or
// ceases to, and the handler's knowledge of it with it: one that arrives
// meanwhile takes effect on the release.
InterruptionHold hold_interruptions();
void release_interruptions(const InterruptionHold &hold);

// --- the old header and the input ---------------------------------------------

// Removes the header of an earlier run, where it can; a directory under
// the name is left alone.
void remove_old_header();

// drv.sys opened for binary reading without waiting on a FIFO or a device,
// or null.
std::FILE *open_input();

// What the input is, to tell at the end of the run whether it changed: its
// size, and its modification and change times as the platform keeps them
// (POSIX: seconds and nanoseconds; Windows: the last write's 100-ns ticks,
// and no change time).
struct InputStamp {
	long long size;
	long long modified[2];
	long long changed[2];
};

// False when the input is not a regular file or cannot be examined.
bool stamp_input(std::FILE *in, InputStamp &stamp);

// Has the system tell the run of any open of the input for writing from
// now on, and of its truncation: a Linux read lease, which the system
// grants only while nobody has the file open for writing, and only on a
// file of the run's own user or to a process with CAP_LEASE; the run asks
// for one only on a local file system, which nothing writes past the
// kernel.  A break lets go of the lease at once, so that the writer does
// not wait for the run.  False where there is no such guard.
bool guard_input(std::FILE *in);
// Whether the guard has held from guard_input until now, nobody having
// opened the input for writing meanwhile; lets go of it.
bool input_guard_held(std::FILE *in);

// What a file is on its volume, whatever its name: POSIX's device and
// inode, Windows' volume serial number and file index.
struct FileIdentity {
	unsigned long long volume;
	unsigned long long index;
};

// The identity of the file that `file` has open, and of the one that
// `name` gives now (following a link); false where it cannot be had, or
// nothing is under the name.
bool open_file_identity(std::FILE *file, FileIdentity &identity);
bool named_file_identity(const char *name, FileIdentity &identity);

inline bool same_file(const FileIdentity &a, const FileIdentity &b)
{
	return a.volume == b.volume && a.index == b.index;
}

// --- the temporary header's primitives ------------------------------------------

unsigned long process_id();

// Fills `bytes` from the system's random source; false where it gives
// nothing (no getrandom, and no /dev/urandom in a bare chroot).
bool random_bytes(unsigned char *bytes, std::size_t size);

// A new file of that name, created exclusively (never an existing file,
// never through a link) for writing in binary mode, or null with errno
// EEXIST when the name is taken.
std::FILE *create_exclusive(const char *name);

// The platform's account of a file's write-back as the run goes, which
// Linux keeps for its pacing (pacing.h): bytes written and handed to the
// disk, the point before which nothing is left to write back, and how fast
// the disk has been seen to get there (since the first block, and over the
// last window).  Elsewhere the flush at the end does it all, and it stays
// as it starts.
struct WriteBack {
	long long written = 0;
	long long started = 0;
	long long done = 0;
	long long started_ns = 0;
	long long window_start_ns = 0;
	long long window_start_done = 0;
	long long window_bytes = 0;
	long long window_ns = 0;
};

// Hands the `size` bytes just written to `out` to the disk without
// waiting, then waits for earlier ones only as far as needed for the data
// still in flight to be what the disk writes in about a quarter of a
// second, so that an interruption, which must wait for them, ends soon, and
// a fast disk is hardly waited for at all.  Elsewhere the flush at the end
// does it all.
void write_back(WriteBack &progress, std::FILE *out, std::size_t size);

// The file's data on the disk.
bool flush_to_disk(std::FILE *out);

enum ReplaceResult { replaced, replace_refused, replace_busy };
// Renames `from` onto `to`, replacing a file of that name.  replace_busy
// when another process holds `to` for a moment, as an overlapping run's
// del does on Windows: worth another try after replace_retry_ms.
ReplaceResult replace_file(const char *from, const char *to);
inline constexpr int replace_attempts = 200;
inline constexpr int replace_retry_ms = 10;
void pause_ms(int ms);

// Makes a rename in the current directory durable, where the platform
// does not on its own and offers a flush for it; false when the flush
// fails.
bool sync_directory();

// Callable from the interruption handler.
bool delete_file(const char *name);

// --- messages ---------------------------------------------------------------------

// Prints the line on standard output.  A reader that has gone (a closed
// pipe) or a full device loses it; the run goes on to its status.
void print_message(const char *message);

#endif
