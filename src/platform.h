#ifndef DRV2H_PLATFORM_H
#define DRV2H_PLATFORM_H

// The operations of a run that differ by platform, defined in
// platform_posix.cpp and platform_windows.cpp.
//
// The header is written under a temporary name beside it and renamed onto
// its own only once it is complete and on the disk, so the name holds
// either nothing or a whole header, whichever way a run ends.  The
// temporary header is known to the interruption handler from the moment it
// exists until it is renamed or removed, and no other file ever is.

#include <cstdint>
#include <cstdio>

inline constexpr char input_name[] = "drv.sys";
inline constexpr char header_name[] = "_SYS_BIN.h";
// Temporary names are the header's name, the process id and an attempt
// number, tried in turn while a leftover of a killed run holds one.
inline constexpr char temp_name_format[] = "%s.%lu.%d.tmp";
inline constexpr int temp_name_attempts = 100;

// Has SIGINT, SIGTERM and SIGHUP (a console Ctrl-C or Ctrl-Break on
// Windows) remove the temporary header and end the run as they would have;
// an interruption the process inherits as ignored stays ignored.
void catch_interruptions();

// Removes the header of an earlier run, where it can; a directory under
// the name is left alone.
void remove_old_header();

// drv.sys opened for binary reading without waiting on a FIFO or a device,
// or null.
std::FILE *open_input();

// The size of the input, or -1 when it is not a regular file, cannot be
// measured, or does not fit the header's signed 32-bit length.  The stream
// is left at its start.
std::int32_t measure_input(std::FILE *in);

// The temporary header, created exclusively (never an existing file,
// never through a link) and opened for writing in binary mode, or null.
std::FILE *create_temp_header();

// Flushes the temporary header's data to the disk and closes it; false
// when a write (`written` false), the flush or the close failed, the file
// then removed.
bool finish_temp_header(std::FILE *out, bool written);

// Renames the complete temporary header onto _SYS_BIN.h, replacing a file
// of that name, and makes the rename durable where the platform can.
// False when it cannot (a directory stands there), the file then removed.
bool rename_temp_header();

#endif
