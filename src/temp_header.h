#ifndef DRV2H_TEMP_HEADER_H
#define DRV2H_TEMP_HEADER_H

// The temporary header: the run's header is written under a name of its
// own beside _SYS_BIN.h and renamed onto it only once it is complete and
// on the disk, so that _SYS_BIN.h holds nothing or a whole header,
// whichever way a run ends.  The states of one, and the calls that move it
// between them:
//
//   none --create--> OPEN --write...--> OPEN --close--> CLOSED --commit--> COMMITTED
//                     |                                  |          |
//                     +------------- rollback -----------+----------+--> REMOVED
//
// A failed close or a refused rename rolls back by itself; a commit whose
// rename the directory's flush cannot make durable leaves the header it
// renamed, whole, and says so.  Rollback of a header that is committed,
// or was never created, does nothing.  From the moment the
// exclusive create makes the file the run's own until the rename or the
// removal, the file is published: the interruption handler reaches the
// one live header through a pointer that the create sets and the rename or
// the removal clears, and removes its file.  Interruptions are held back
// across each of those two moments, so that the name the handler knows and
// the file that exists never differ.

#include "platform.h"

#include <cstddef>
#include <cstdio>

enum TempHeaderState { temp_none, temp_open, temp_closed, temp_committed, temp_removed };

// Temporary names are the header's name, a dot, random characters and
// .tmp.
inline constexpr int temp_name_random_characters = 16;
inline constexpr char temp_name_suffix[] = ".tmp";

struct TempHeader {
	TempHeaderState state = temp_none;
	std::FILE *out = nullptr;
	// The name drawn for it, which the interruption handler reads while the
	// header is published.
	char name[sizeof header_name + 1 + temp_name_random_characters + sizeof temp_name_suffix] = {};
	// The platform's account of the file's write-back.
	WriteBack written_back = {};
};

enum CommitResult { committed, commit_refused, commit_not_durable };

// False when no name of the run's can be created (a read-only directory,
// or every attempt's name taken by another file).  The names are the
// header's, random characters and .tmp, so that no other process can
// foresee and take them.
bool create_temp_header(TempHeader &temp);
// One write of a block of text; false when it fails.
bool write_temp_header(TempHeader &temp, const char *text, std::size_t size);
// The data on the disk, and the file closed; false when that fails.
bool close_temp_header(TempHeader &temp);
// Renamed onto _SYS_BIN.h, replacing a file of that name, and the rename
// made durable: commit_refused when the rename cannot be made (a directory
// stands there), commit_not_durable when the directory's flush fails (the
// header then stays).
CommitResult commit_temp_header(TempHeader &temp);
void rollback_temp_header(TempHeader &temp);

// The interruption handler's cleanup, for catch_interruptions: removes the
// published file, if there is one.  Async-signal-safe.
void remove_interrupted_temp_header();

#endif
