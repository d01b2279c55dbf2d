// The temporary header's transaction, the same on every platform: see
// temp_header.h.  What differs by platform is below it, in platform.h.

#include "temp_header.h"

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// A new name is drawn for each attempt while another file holds one.
// Lower-case letters and digits, as Windows does not tell cases apart;
// sixteen of them give 80 random bits.
const char temp_name_characters[] = "abcdefghijklmnopqrstuvwxyz012345";
const int temp_name_attempts = 100;
static_assert(sizeof temp_name_characters - 1 == 32, "five random bits a character");

// The published header, for the interruption handler: its name is read
// only while the pointer is set, and changes only while it is not.
std::atomic<TempHeader *> published_header{nullptr};
static_assert(std::atomic<TempHeader *>::is_always_lock_free, "read by the interruption handler");

// Unpublishes and deletes the file.  Should the deletion fail (an
// append-only directory), the file stays, complete or not, under its
// temporary name; nothing else can be done about it here.
void remove_temp_header(TempHeader &temp)
{
	InterruptionHold hold = hold_interruptions();
	published_header.store(nullptr, std::memory_order_relaxed);
	(void)delete_file(temp.name);
	release_interruptions(hold);
	temp.state = temp_removed;
}

// Where the system gives no random bytes, the attempt's characters come
// from the process id and the attempt number through splitmix64's steps:
// another process can then foresee them, as it could the names of old, but
// the run still works.
void derive_bytes(unsigned char *bytes, std::size_t size, unsigned long pid, int attempt)
{
	unsigned long long mixed = static_cast<unsigned long long>(pid) << 8 ^
	                           static_cast<unsigned long long>(attempt);
	for (std::size_t i = 0; i < size; i++) {
		mixed += 0x9e3779b97f4a7c15ULL;
		unsigned long long z = mixed;
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
		bytes[i] = static_cast<unsigned char>(z ^ (z >> 31));
	}
}

// Writes the attempt's name into `name`: the header's, a dot, the random
// characters and the suffix.
void draw_temp_name(char *name, int attempt)
{
	unsigned char drawn[temp_name_random_characters];
	if (!random_bytes(drawn, sizeof drawn))
		derive_bytes(drawn, sizeof drawn, process_id(), attempt);
	char *at = name;
	for (const char *c = header_name; *c != '\0'; c++)
		*at++ = *c;
	*at++ = '.';
	for (unsigned char byte : drawn)
		*at++ = temp_name_characters[byte % (sizeof temp_name_characters - 1)];
	for (const char *c = temp_name_suffix; *c != '\0'; c++)
		*at++ = *c;
	*at = '\0';
}

} // namespace

bool create_temp_header(TempHeader &temp)
{
	for (int attempt = 0; attempt < temp_name_attempts; attempt++) {
		// Published only once the exclusive create has made the name the
		// run's own: a name that already exists is never the handler's to
		// remove.
		InterruptionHold hold = hold_interruptions();
		draw_temp_name(temp.name, attempt);
		temp.out = create_exclusive(temp.name);
		bool taken = temp.out == nullptr && errno == EEXIST;
		if (temp.out != nullptr)
			published_header.store(&temp, std::memory_order_release);
		release_interruptions(hold);
		if (temp.out != nullptr) {
			temp.state = temp_open;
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
	// Each block to the disk as the run goes on, so that the flush at the
	// end finds little left: a slow disk then delays an interruption by
	// what is in flight, not by the whole header.
	write_back(temp.written_back, temp.out, size);
	return true;
}

bool close_temp_header(TempHeader &temp)
{
	// On the disk before the rename can show it: otherwise a crash soon
	// after a run can leave the name on an empty file that looks new.
	bool flushed = std::fflush(temp.out) == 0 && flush_to_disk(temp.out);
	bool closed = std::fclose(temp.out) == 0;
	temp.out = nullptr;
	temp.state = temp_closed;
	if (flushed && closed)
		return true;
	remove_temp_header(temp);
	return false;
}

CommitResult commit_temp_header(TempHeader &temp)
{
	for (int attempt = 1;; attempt++) {
		InterruptionHold hold = hold_interruptions();
		ReplaceResult result = replace_file(temp.name, header_name);
		if (result == replaced)
			published_header.store(nullptr, std::memory_order_relaxed);
		release_interruptions(hold);
		if (result == replaced)
			break;
		if (result == replace_refused || attempt == replace_attempts) {
			remove_temp_header(temp);
			return commit_refused;
		}
		pause_ms(replace_retry_ms);
	}
	temp.state = temp_committed;
	// A crash could still bring back the state before the rename, and the
	// caller must not take the header as made; but its bytes are whole and
	// right, so it stays.  Removing it would need the name to be this
	// run's file at the moment of the removal, which POSIX cannot make
	// sure of: another run's rename may come between the look and the
	// unlink, and its header would go.
	return sync_directory() ? committed : commit_not_durable;
}

void rollback_temp_header(TempHeader &temp)
{
	if (temp.state == temp_open) {
		(void)std::fclose(temp.out);
		temp.out = nullptr;
		temp.state = temp_closed;
	}
	if (temp.state == temp_closed)
		remove_temp_header(temp);
}

void remove_interrupted_temp_header()
{
	if (const TempHeader *live = published_header.load(std::memory_order_acquire))
		(void)delete_file(live->name);
}
