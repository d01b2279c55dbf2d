// The temporary header's transaction, the same on every platform: see
// temp_header.h.  What differs by platform is below it, in platform.h.

#include "temp_header.h"

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// Temporary names are the header's name, the process id and an attempt
// number, tried in turn while a leftover of a killed run holds one.
const char temp_name_format[] = "%s.%lu.%d.tmp";
const int temp_name_attempts = 100;

// The published file, for the interruption handler: the name is read only
// while temp_published is set, and changes only while it is not.
char temp_name[64];
std::atomic<bool> temp_published{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by the interruption handler");

// Unpublishes and deletes the file.  Should the deletion fail (an
// append-only directory), the file stays, complete or not, under its
// temporary name; nothing else can be done about it here.
void remove_temp_header()
{
	InterruptionHold hold = hold_interruptions();
	temp_published.store(false, std::memory_order_relaxed);
	(void)delete_file(temp_name);
	release_interruptions(hold);
}

} // namespace

bool create_temp_header(TempHeader &temp)
{
	const unsigned long pid = process_id();
	for (int attempt = 0; attempt < temp_name_attempts; attempt++) {
		// Published only once the exclusive create has made the name the
		// run's own: a name that already exists is never the handler's to
		// remove.
		InterruptionHold hold = hold_interruptions();
		(void)std::snprintf(temp_name, sizeof temp_name, temp_name_format, header_name, pid,
		                    attempt);
		temp.out = create_exclusive(temp_name);
		bool taken = temp.out == nullptr && errno == EEXIST;
		if (temp.out != nullptr)
			temp_published.store(true, std::memory_order_release);
		release_interruptions(hold);
		if (temp.out != nullptr) {
			// The caller hands over its text in blocks large enough to go to
			// the system as they are; a stream buffer would only copy them
			// once more, and split them.
			(void)std::setvbuf(temp.out, nullptr, _IONBF, 0);
			return true;
		}
		if (!taken)
			return false;
	}
	return false;
}

bool write_temp_header(TempHeader &temp, const char *text, std::size_t size)
{
	if (std::fwrite(text, 1, size, temp.out) != size)
		return false;
	// Each block to the disk as the run goes on, and the one before the
	// last waited for, so that the flush at the end finds little left: a
	// slow disk then delays an interruption by two blocks, not the whole
	// header.
	long long block = temp.size;
	temp.size += static_cast<long long>(size);
	start_write_back(temp.out, block, static_cast<long long>(size));
	wait_for_write_back(temp.out, temp.written_back, temp.previous_block - temp.written_back);
	temp.written_back = temp.previous_block;
	temp.previous_block = block;
	return true;
}

bool close_temp_header(TempHeader &temp)
{
	// On the disk before the rename can show it: otherwise a crash soon
	// after a run can leave the name on an empty file that looks new.
	bool flushed = std::fflush(temp.out) == 0 && flush_to_disk(temp.out);
	bool closed = std::fclose(temp.out) == 0;
	temp.out = nullptr;
	if (flushed && closed)
		return true;
	remove_temp_header();
	return false;
}

bool commit_temp_header(TempHeader &)
{
	for (int attempt = 1;; attempt++) {
		InterruptionHold hold = hold_interruptions();
		ReplaceResult result = replace_file(temp_name, header_name);
		if (result == replaced)
			temp_published.store(false, std::memory_order_relaxed);
		release_interruptions(hold);
		if (result == replaced)
			break;
		if (result == replace_refused || attempt == replace_attempts) {
			remove_temp_header();
			return false;
		}
		pause_ms(replace_retry_ms);
	}
	// Nothing is left to undo if this fails: the header under its name is
	// complete, and a crash before the directory reaches the disk leaves at
	// worst the state before the rename.
	sync_directory();
	return true;
}

void rollback_temp_header(TempHeader &temp)
{
	if (temp.out != nullptr) {
		(void)std::fclose(temp.out);
		temp.out = nullptr;
	}
	if (temp_published.load(std::memory_order_relaxed))
		remove_temp_header();
}

void remove_interrupted_temp_header()
{
	if (temp_published.load(std::memory_order_acquire))
		(void)delete_file(temp_name);
}
