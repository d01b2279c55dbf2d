// Images that change under the run, or that another process holds: the run
// notices a rewrite, a shrink or a growth, and waits for a lease.
#include "case_name.h"
#include "run_support.h"
#include "worked_example.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What a run whose image changed under it must give: "read drv error.",
// 16, and nothing beside the image.
void expect_refused_as_changed(const Outcome &got, const fs::path &dir)
{
	EXPECT_EQ(got.status, 16) << got.out << got.err;
	EXPECT_EQ(got.out, platform_text(read_error));
	EXPECT_EQ(listing(dir), input_only);
}

// A new ext4 file system, made with `mkfs_options`, of 32 MiB or `size`,
// on a loop device; `unusable` says why where it cannot be made here.
struct FreshExt4 {
	TempDir work;
	std::optional<LoopMount> mount;
	std::string unusable;
	explicit FreshExt4(const std::string &mkfs_options = "", long long size = 32 << 20)
	{
		const fs::path disk = work.path / "disk.img";
		make_sparse(disk, size);
		if (geteuid() != 0)
			unusable = "loop devices and mounts need root";
		else if (!succeeds("mkfs.ext4 -q -F " + mkfs_options + " '" + disk.string() + "'"))
			unusable = "mkfs.ext4 cannot make a file system here";
		else if (mount.emplace(disk, work.path / "mounted"); !mount->mounted)
			unusable = mount->why;
	}
};

// One that keeps whole seconds, as ext4 with small inodes does.
const char whole_seconds_options[] = "-I 128";

// An image rewritten in place while it is read, its size unchanged, by a
// writer that had it open from before the run: the run notices at its end,
// says so and leaves no header.  On this machine's file system, on one of
// whole seconds, and where the fault shim rounds the times the run sees to
// whole seconds (as the coarse clock that Linux before 6.13 stamps files
// with leaves them within a tick): a rewrite within the second of the
// image's last change moves none of its times there, and the run reads
// the image again whatever its stamp says.  Where the run cannot be held
// (Wine), it is caught with a megabyte of its header written.
struct RewriteCase {
	const char *name;
	bool whole_seconds;
	const char *fault = nullptr;
};

DRV2H_CASE_PRINTS_ITS_NAME(RewriteCase)

class RewrittenWhileRead : public testing::TestWithParam<RewriteCase> {};

TEST_P(RewrittenWhileRead, IsAReadError)
{
	const RewriteCase &c = GetParam();
	const long long unheld_image_size = 64LL << 20;
	std::optional<FreshExt4> whole_seconds;
	if (c.whole_seconds) {
		// Room for the image and its header, four bytes of text to each.
		whole_seconds.emplace(whole_seconds_options, 8 * unheld_image_size);
		if (!whole_seconds->unusable.empty())
			GTEST_SKIP() << whole_seconds->unusable;
	}
	TempDir own;
	const fs::path dir = c.whole_seconds ? whole_seconds->mount->dir / "run" : own.path;
	fs::create_directories(dir);
	const int attempts = 5;
	for (int attempt = 0; attempt < attempts; attempt++) {
		(void)fs::remove(dir / input);
		MidRun mid;
		make_sparse(dir / input, mid_run_image_size(mid, unheld_image_size));
		struct stat before = {}, after = {};
		int fd = open((dir / input).c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(fstat(fd, &before), 0);
		start_mid_run(mid, dir, {.fault = c.fault});
		bool rewritten = reach_mid_run(mid, dir) && pwrite(fd, "rewritten", 9, 0) == 9 &&
		                 fstat(fd, &after) == 0;
		go_on(mid);
		close(fd);
		Outcome got = finish(mid.child);
		ASSERT_TRUE(rewritten) << "the run ended before the image could be rewritten; status "
		                       << got.status << got.out << got.err;
		if (c.whole_seconds) {
			ASSERT_EQ(before.st_mtim.tv_nsec, 0) << "this file system keeps more than seconds";
		}
		if ((c.whole_seconds || c.fault != nullptr) &&
		    (after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
		     after.st_ctim.tv_sec != before.st_ctim.tv_sec))
			continue;
		expect_refused_as_changed(got, dir);
		return;
	}
	FAIL() << "the clock moved on to another second in each of " << attempts << " attempts";
}

const RewriteCase rewrite_cases[] = {
	{"on_this_file_system", false},
	{"within_the_second_on_whole_seconds", true},
	{"within_the_second_where_the_times_come_in_whole_seconds", false, "whole_seconds"}};

// The wineserver that a Windows run's files are opened through may have
// been started from another mount namespace than this harness's, where its
// loop mount is not to be seen.  A run that cannot be held (under
// qemu-user) is caught only once it has written a megabyte of its header,
// which on a loaded machine comes more than a second after the image was
// made: no rewrite of it then lands within that second.
std::string why_rewrite_left_out(const RewriteCase &c)
{
	if (c.fault != nullptr)
		return preload_unusable({options().pause_shim, options().fault_shim});
	if (c.whole_seconds && options().windows)
		return "a mount of the harness's own is not the shared wineserver's to see";
	if (c.whole_seconds && !preload_unusable(options().pause_shim).empty())
		return "a run that cannot be held is caught mid-way too late for a rewrite within "
		       "the second of the image's making";
	return "";
}

INSTANTIATE_TEST_SUITE_P(Input, RewrittenWhileRead,
                         testing::ValuesIn(leave_out_rows("Input/RewrittenWhileRead.IsAReadError",
                                                          rewrite_cases, why_rewrite_left_out)),
                         testing::PrintToStringParamName());

// Changes that only one field of the image's stamp can tell, each made
// while the run is held at its first write-back (after its last read, for
// an image of one block): on this machine's file system, and on one that
// keeps whole seconds, as FAT, HFS+ and ext4 with small inodes do.  Each
// is a read error, with no header.
struct ChangeCase {
	const char *name;
	bool whole_seconds;
	long long image_size;
	// Where the change falls: within the second of the image's last change,
	// where that second alone cannot tell (tried again when the clock moved
	// on meanwhile), or in a later second.
	bool later_second;
	void (*change)(int fd, const struct stat &before);
	// A call that fails through the fault shim meanwhile, or null.
	const char *fault = nullptr;
	// Whether the writer opens the image only once the run is held: a
	// writer the system tells the run of (a Linux lease broken), where one
	// open from before the run keeps the run from any such guard, and the
	// run must read the image again.
	bool opened_during_the_run = false;
	// The run's interruptions ignored from its start (nohup), SIGIO, which
	// would tell it of a lease's break, among them.
	bool interruptions_ignored = false;
};

DRV2H_CASE_PRINTS_ITS_NAME(ChangeCase)

// The first bytes rewritten, and the modification time set back as it
// was, as a copy that keeps times (cp -p, rsync -t) leaves it: the change
// time still moves.
void rewrite_keeping_the_time(int fd, const struct stat &before)
{
	ASSERT_EQ(pwrite(fd, "rewritten", 9, 0), 9);
	const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
	ASSERT_EQ(futimens(fd, times), 0);
}

// One byte rewritten where the digest of what was read keeps it: in the
// tail of a block that is not whole 8-byte words, and in the last of the
// four words of a 32-byte stripe; the modification time set back.
void rewrite_byte_keeping_the_time(int fd, const struct stat &before, off_t at)
{
	ASSERT_EQ(pwrite(fd, "!", 1, at), 1);
	const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
	ASSERT_EQ(futimens(fd, times), 0);
}

void rewrite_last_byte_keeping_the_time(int fd, const struct stat &before)
{
	rewrite_byte_keeping_the_time(fd, before, before.st_size - 1);
}

void rewrite_fourth_word_keeping_the_time(int fd, const struct stat &before)
{
	rewrite_byte_keeping_the_time(fd, before, 31);
}

void rewrite_in_place(int fd, const struct stat &)
{
	ASSERT_EQ(pwrite(fd, "rewritten", 9, 0), 9);
}

void left_as_it_was(int, const struct stat &)
{
}

void shrink(int fd, const struct stat &before)
{
	ASSERT_EQ(ftruncate(fd, before.st_size / 2), 0);
}

// Another image, twice as large and other in every byte, written over the
// image: as cp writes it (truncated first), as dd conv=notrunc writes it
// (in place), and as cp -p leaves it (its modification time set back).
void write_larger_image(int fd, const struct stat &before, bool truncate_first)
{
	const std::string other(2 * static_cast<std::size_t>(before.st_size), '\x5a');
	if (truncate_first) {
		ASSERT_EQ(ftruncate(fd, 0), 0);
	}
	ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
}

void larger_image_copied_over(int fd, const struct stat &before)
{
	write_larger_image(fd, before, true);
}

void larger_image_written_in_place(int fd, const struct stat &before)
{
	write_larger_image(fd, before, false);
}

void larger_image_copied_over_keeping_the_time(int fd, const struct stat &before)
{
	write_larger_image(fd, before, true);
	const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
	ASSERT_EQ(futimens(fd, times), 0);
}

// Two words of the image exchanged, the time set back.  Where the
// digest's chunk key holds one value in the two words' places (the bytes
// it takes where the system gives no random ones are all one value), the
// two words' product in NH is the same, and so is the digest: in the first
// pair of a chunk, and in its last.  A run that draws its keys cannot be
// fooled so.
void words_exchanged_keeping_the_time(int fd, const struct stat &before, off_t first_word)
{
	const std::string image = counting_bytes(static_cast<std::size_t>(before.st_size));
	const std::size_t word = 8;
	const off_t at = first_word * static_cast<off_t>(word);
	ASSERT_EQ(pwrite(fd, image.data() + at + word, word, at), static_cast<ssize_t>(word));
	ASSERT_EQ(pwrite(fd, image.data() + at, word, at + static_cast<off_t>(word)),
	          static_cast<ssize_t>(word));
	const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
	ASSERT_EQ(futimens(fd, times), 0);
}

void first_pair_exchanged(int fd, const struct stat &before)
{
	words_exchanged_keeping_the_time(fd, before, 0);
}

void last_pair_exchanged(int fd, const struct stat &before)
{
	words_exchanged_keeping_the_time(fd, before, 14);
}

// Bit 63 of a word and bit 28 of the word 32 bytes on flipped, the time
// set back: a multiply-and-rotate fold over lanes of four words misses
// that pair whatever its start.
void rotation_pair_flipped(int fd, const struct stat &before)
{
	const std::string image = counting_bytes(static_cast<std::size_t>(before.st_size));
	const off_t pairs[][2] = {{8 * 5, 8 * 9}, {8 * 1000, 8 * 1004}};
	for (const auto &pair : pairs) {
		unsigned long long first = 0, next = 0;
		std::memcpy(&first, image.data() + pair[0], 8);
		std::memcpy(&next, image.data() + pair[1], 8);
		first ^= 1ULL << 63;
		next ^= 1ULL << 28;
		ASSERT_EQ(pwrite(fd, &first, 8, pair[0]), 8);
		ASSERT_EQ(pwrite(fd, &next, 8, pair[1]), 8);
	}
	const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
	ASSERT_EQ(futimens(fd, times), 0);
}

// An image still being written: a megabyte appended, as a build appends
// to its output; and one written on in steps of 64 KiB, as cp and dd
// write theirs.
void appended_to(int fd, const struct stat &before)
{
	const std::string more(1 << 20, '\x5a');
	ASSERT_EQ(pwrite(fd, more.data(), more.size(), before.st_size),
	          static_cast<ssize_t>(more.size()));
}

void written_on_in_steps(int fd, const struct stat &before)
{
	const std::string step(1 << 16, '\x5a');
	for (off_t at = before.st_size; at < before.st_size + 4 * (1 << 16); at += 1 << 16)
		ASSERT_EQ(pwrite(fd, step.data(), step.size(), at), static_cast<ssize_t>(step.size()));
}

const ChangeCase change_cases[] = {
	{"rewritten_with_its_time_set_back_within_the_second", false, 4 << 16, false,
	 rewrite_keeping_the_time},
	{"rewritten_with_its_time_set_back_a_second_later_on_whole_seconds", true, 4 << 16, true,
	 rewrite_keeping_the_time},
	// A write in place within the second of the image's last change, which
	// moves none of its times there.
	{"rewritten_in_place_within_the_second_on_whole_seconds", true, 4 << 16, false,
	 rewrite_in_place},
	{"opened_and_rewritten_in_place_within_the_second_on_whole_seconds", true, 4 << 16, false,
	 rewrite_in_place, nullptr, true},
	{"opened_and_rewritten_in_place", false, 4 << 16, false, rewrite_in_place, nullptr, true},
	// No break could reach the run, and it must take no lease, which the
	// writer would wait for.
	{"opened_and_rewritten_in_place_with_the_interruptions_ignored", false, 4 << 16, false,
	 rewrite_in_place, nullptr, true, true},
	// The writer's open itself is the change the run learns of.
	{"opened_for_writing_and_left_as_it_was", false, 4 << 16, false, left_as_it_was, nullptr,
	 true},
	{"shrunk_after_its_last_read_on_whole_seconds", true, 4096, false, shrink},
	// One block of 4101 bytes, 5 past a whole stripe, read before the hold.
	{"last_byte_rewritten_with_its_time_set_back", false, 4101, false,
	 rewrite_last_byte_keeping_the_time},
	{"fourth_word_rewritten_with_its_time_set_back", false, 4101, false,
	 rewrite_fourth_word_keeping_the_time},
	// The image's own build writing a larger one over it.
	{"larger_image_copied_over", false, 4 << 16, false, larger_image_copied_over},
	{"larger_image_written_in_place", false, 4 << 16, false, larger_image_written_in_place},
	{"larger_image_copied_over_with_its_time_set_back", false, 4 << 16, false,
	 larger_image_copied_over_keeping_the_time},
	{"first_pair_exchanged_with_its_time_set_back", false, 4 << 16, false, first_pair_exchanged},
	{"last_pair_of_a_chunk_exchanged_with_its_time_set_back", false, 4 << 16, false,
	 last_pair_exchanged},
	{"rotation_pairs_flipped_with_the_time_set_back", false, 4 << 16, false,
	 rotation_pair_flipped},
	{"appended_to", false, 4 << 16, false, appended_to},
	{"written_on_in_steps", false, 4 << 16, false, written_on_in_steps},
	// Where the system gives no random bytes, the digest's keys can be
	// foreseen, but they are keys all the same: a rewrite of the first
	// chunk is seen.
	{"rewritten_with_its_time_set_back_without_random_bytes", false, 4 << 16, false,
	 rewrite_keeping_the_time, "random"},
};

class Change : public testing::TestWithParam<ChangeCase> {};

TEST_P(Change, IsAReadError)
{
	const ChangeCase &c = GetParam();
	const int attempts = 10;
	std::optional<FreshExt4> whole_seconds;
	if (c.whole_seconds) {
		whole_seconds.emplace(whole_seconds_options);
		if (!whole_seconds->unusable.empty())
			GTEST_SKIP() << whole_seconds->unusable;
	}
	for (int attempt = 0; attempt < attempts; attempt++) {
		TempDir own;
		const fs::path dir = c.whole_seconds ? whole_seconds->mount->dir / std::to_string(attempt)
		                                     : own.path;
		fs::create_directories(dir);
		write_file(dir / input, counting_bytes(static_cast<std::size_t>(c.image_size)));
		struct stat before = {}, after = {};
		ASSERT_EQ(stat((dir / input).c_str(), &before), 0);
		if (c.whole_seconds) {
			ASSERT_EQ(before.st_mtim.tv_nsec, 0) << "this file system keeps more than seconds";
		}
		int fd = c.opened_during_the_run ? -1 : open((dir / input).c_str(), O_WRONLY);
		MidRun mid;
		start_mid_run(mid, dir,
		              {.interruptions_ignored = c.interruptions_ignored, .fault = c.fault});
		bool changed = reach_mid_run(mid, dir);
		if (changed && c.later_second)
			changed = wait_until(mid.child, std::chrono::seconds(5), [&] {
				return std::chrono::system_clock::now() >
				       std::chrono::system_clock::from_time_t(before.st_ctim.tv_sec + 1);
			});
		if (changed && fd < 0) {
			fd = open_without_waiting_for_the_run(dir / input);
			ASSERT_GE(fd, 0) << "the writer's open waited for the run";
		}
		if (changed) {
			ASSERT_GE(fd, 0);
			c.change(fd, before);
			ASSERT_EQ(fstat(fd, &after), 0);
		}
		if (fd >= 0)
			close(fd);
		go_on(mid);
		Outcome got = finish(mid.child);
		ASSERT_TRUE(changed) << "the run was not held for the change; status " << got.status
		                     << got.err;
		if (!c.later_second && after.st_ctim.tv_sec != before.st_ctim.tv_sec)
			continue;
		expect_refused_as_changed(got, dir);
		return;
	}
	FAIL() << "the clock moved on to another second in each of " << attempts << " attempts";
}

std::string why_left_out(const ChangeCase &c)
{
	if (c.fault != nullptr)
		return preload_unusable({options().pause_shim, options().fault_shim});
	return preload_unusable(options().pause_shim);
}

INSTANTIATE_TEST_SUITE_P(UnderTheRun, Change,
                         testing::ValuesIn(leave_out_rows("UnderTheRun/Change.IsAReadError",
                                                          change_cases, why_left_out)),
                         testing::PrintToStringParamName());

// Changes of the image's metadata alone, made while the run is held at its
// first write-back: the change time moves, the bytes do not, and the run
// gives the image's header.
struct MetadataCase {
	const char *name;
	void (*change)(const fs::path &image);
	// Whole blocks, or a block and a byte, which the second reading must
	// read to its last block too.
	std::size_t image_size = 4 << 16;
};

DRV2H_CASE_PRINTS_ITS_NAME(MetadataCase)

void permissions_changed(const fs::path &image)
{
	ASSERT_EQ(chmod(image.c_str(), 0600), 0);
}

void owner_changed(const fs::path &image)
{
	const uid_t nobody = 65534;
	ASSERT_EQ(chown(image.c_str(), nobody, nobody), 0);
}

// As a build tree made with cp -l, or another conversion's, links it.
void hard_link_made(const fs::path &image)
{
	ASSERT_EQ(link(image.c_str(), (image.string() + ".link").c_str()), 0);
}

void access_time_set(const fs::path &image)
{
	const timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
	ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
}

// As touch -m leaves it: the modification time moves, the bytes do not.
void modification_time_moved(const fs::path &image)
{
	const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
	ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
}

class MetadataChange : public testing::TestWithParam<MetadataCase> {};

LEAVE_OUT_WHERE("UnderTheRun/MetadataChange.*", preload_unusable(options().pause_shim));

TEST_P(MetadataChange, IsNoChange)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root gives a file to another owner";
	TempDir dir;
	const fs::path image = dir.path / input;
	const std::string bytes = counting_bytes(GetParam().image_size);
	write_file(image, bytes);
	struct stat before = {}, after = {};
	ASSERT_EQ(stat(image.c_str(), &before), 0);
	// A writer that has the image open, and writes nothing, keeps the run
	// from any guard of the system's: the run reads the image again.
	int writer = open(image.c_str(), O_WRONLY);
	ASSERT_GE(writer, 0);
	MidRun mid;
	start_mid_run(mid, dir.path);
	bool changed = reach_mid_run(mid, dir.path);
	if (changed) {
		GetParam().change(image);
		ASSERT_EQ(stat(image.c_str(), &after), 0);
	}
	go_on(mid);
	Outcome got = finish(mid.child);
	close(writer);
	ASSERT_TRUE(changed) << "the run was not held for the change; status " << got.status;
	EXPECT_FALSE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
	             after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
		<< "the change time did not move, and the case shows nothing";
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_TRUE(read_file(dir.path / header) == expected_header(bytes)) << "the header is not exact";
}

INSTANTIATE_TEST_SUITE_P(UnderTheRun, MetadataChange,
                         testing::Values(MetadataCase{"permissions_changed", permissions_changed},
                                         MetadataCase{"permissions_changed_a_block_and_a_byte",
                                                      permissions_changed, (1 << 16) + 1},
                                         MetadataCase{"owner_changed", owner_changed},
                                         MetadataCase{"hard_link_made", hard_link_made},
                                         MetadataCase{"access_time_set", access_time_set},
                                         MetadataCase{"modification_time_moved",
                                                      modification_time_moved}),
                         testing::PrintToStringParamName());

// An image that a writer has open from before the run is read a second
// time; rewritten in its first block once that second reading is past it,
// its bytes as read the second time are the first reading's, but its times
// moved: a read error, with no header.  The modification time is set to
// another nanosecond of the same second, or to the same nanosecond of a
// later second, or set back as it was, so that only the one part of one
// time tells: the change time's nanoseconds within its second, or, on a
// file system of whole seconds, its seconds once the clock has moved on.
struct SecondReadingCase {
	const char *name;
	long long seconds_later;
	long nanoseconds_changed;
	bool whole_seconds = false;
	// Whether the rewrite waits for the clock's next second after the
	// image's last change, or must fall within that second (tried again
	// where the clock moved on meanwhile).
	bool later_second = false;
};

DRV2H_CASE_PRINTS_ITS_NAME(SecondReadingCase)

class SecondReading : public testing::TestWithParam<SecondReadingCase> {};

LEAVE_OUT_WHERE("Input/SecondReading.*", preload_unusable(options().pause_shim));

TEST_P(SecondReading, RewriteIsAReadError)
{
	const SecondReadingCase &c = GetParam();
	std::optional<FreshExt4> whole_seconds;
	if (c.whole_seconds) {
		whole_seconds.emplace(whole_seconds_options);
		if (!whole_seconds->unusable.empty())
			GTEST_SKIP() << whole_seconds->unusable;
	}
	const int attempts = 5;
	for (int attempt = 0; attempt < attempts; attempt++) {
		TempDir own;
		const fs::path dir = c.whole_seconds ? whole_seconds->mount->dir / std::to_string(attempt)
		                                     : own.path;
		fs::create_directories(dir);
		Pause pause;
		write_file(dir / input, counting_bytes(3 << 16));
		struct stat before = {}, after = {};
		ASSERT_EQ(stat((dir / input).c_str(), &before), 0);
		int fd = open((dir / input).c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		Running child =
			start(program_command(), dir, {}, pause_environment(pause, "second_reading"));
		give_mark(pause.start);
		bool rewritten = wait_for_mark(child, pause.paused);
		if (rewritten && c.later_second)
			rewritten = wait_until(child, std::chrono::seconds(5), [&] {
				return std::chrono::system_clock::now() >
				       std::chrono::system_clock::from_time_t(before.st_ctim.tv_sec + 1);
			});
		if (rewritten) {
			const timespec times[2] = {{0, UTIME_OMIT},
			                           {before.st_mtim.tv_sec + c.seconds_later,
			                            before.st_mtim.tv_nsec ^ c.nanoseconds_changed}};
			rewritten = pwrite(fd, "rewritten", 9, 0) == 9 && futimens(fd, times) == 0 &&
			            fstat(fd, &after) == 0;
		}
		close(fd);
		give_mark(pause.resume);
		Outcome got = finish(child);
		ASSERT_TRUE(rewritten) << "the run was not held in its second reading; status "
		                       << got.status << got.err;
		if (c.whole_seconds) {
			ASSERT_EQ(before.st_ctim.tv_nsec, 0) << "this file system keeps more than seconds";
		}
		if (!c.later_second && after.st_ctim.tv_sec != before.st_ctim.tv_sec)
			continue;
		expect_refused_as_changed(got, dir);
		return;
	}
	FAIL() << "the clock moved on to another second in each of " << attempts << " attempts";
}

INSTANTIATE_TEST_SUITE_P(
	Input, SecondReading,
	testing::Values(SecondReadingCase{"another_nanosecond", 0, 1},
                        SecondReadingCase{"a_whole_second_later", 1, 0},
                        SecondReadingCase{"its_time_set_back_within_the_second", 0, 0},
                        SecondReadingCase{"its_time_set_back_a_second_later_on_whole_seconds", 0,
                                          0, true, true}),
	testing::PrintToStringParamName());

// Where the system's file position of the run's descriptor of `image`
// stands, in the process `pid`; -1 where it has none open.
long long image_position(pid_t pid, const fs::path &image)
{
	const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
	std::error_code ec;
	for (const auto &entry : fs::directory_iterator(fds, ec)) {
		if (fs::read_symlink(entry.path(), ec) != image)
			continue;
		std::istringstream info(read_file(fs::path("/proc") / std::to_string(pid) / "fdinfo" /
		                                  entry.path().filename()));
		std::string field;
		long long position = -1;
		while (info >> field)
			if (field == "pos:" && info >> position)
				return position;
	}
	return -1;
}

// The same under Wine, which no pause shim holds: the run is watched until
// its descriptor of the image, back at the start for the second reading,
// has passed the first 16 MiB, and the image's first bytes are rewritten
// then, its time moving.  Where the reading had ended by the time the
// rewrite was made, it is tried again.
LEAVE_OUT_WHERE("Input.RewrittenDuringTheSecondReadingIsAReadError",
                options().windows ? ""
                                  : "the held cases above make it where the pause shim holds "
                                    "the run");

TEST(Input, RewrittenDuringTheSecondReadingIsAReadError)
{
	const long long image_size = 256LL << 20, passed = 16LL << 20;
	const int attempts = 5;
	for (int attempt = 0; attempt < attempts; attempt++) {
		TempDir dir;
		const fs::path image = dir.path / input;
		make_sparse(image, image_size);
		int fd = open(image.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		Running child = start(program_command(), dir.path);
		pid_t pid = -1;
		long long last = -1;
		bool second_reading = false, in_time = false;
		const bool rewritten = wait_until(child, std::chrono::seconds(120), [&] {
			if (pid < 0)
				pid = windows_process(dir.path, options().program);
			const long long position = pid > 0 ? image_position(pid, image) : -1;
			second_reading = second_reading || (position >= 0 && position < last);
			last = position >= 0 ? position : last;
			if (!second_reading || position < passed)
				return false;
			if (pwrite(fd, "rewritten", 9, 0) != 9)
				return false;
			const long long after = image_position(pid, image);
			in_time = after >= 0 && after < image_size;
			return true;
		});
		close(fd);
		Outcome got = finish(child);
		ASSERT_TRUE(rewritten) << "the second reading was never seen; status " << got.status
		                       << got.out << got.err;
		if (!in_time)
			continue;
		expect_refused_as_changed(got, dir.path);
		return;
	}
	FAIL() << "the second reading had ended by the rewrite in each of " << attempts << " attempts";
}

// An image under a write lease, as Samba's oplocks and NFS delegations
// hold them: the run's open asks for the lease to be broken and waits, as
// any reader's does, never blocking, so that what the holder puts under the
// name meanwhile is judged as it stands.
struct LeaseCase {
	const char *name;
	// What the holder does once the run has asked for the break.
	void (*then)(const fs::path &dir);
	int status;
	const char *out;
	const char *header;
};

DRV2H_CASE_PRINTS_ITS_NAME(LeaseCase)

// A holder that takes its time: a second, well within the kernel's
// lease-break-time, which the run waits for.
void let_go_a_second_later(const fs::path &)
{
	std::this_thread::sleep_for(std::chrono::seconds(1));
}

void fifo_renamed_onto_the_image(const fs::path &dir)
{
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
	ASSERT_EQ(rename((dir / "fifo").c_str(), (dir / input).c_str()), 0);
}

const LeaseCase lease_cases[] = {
	{"converted_once_let_go_a_second_later", let_go_a_second_later, 0, "",
	 worked_example_header},
	{"a_fifo_renamed_onto_it_is_refused", fifo_renamed_onto_the_image, 16, size_error, nullptr},
};

class Leased : public testing::TestWithParam<LeaseCase> {};

// The times a process has given up the processor of its own accord, as
// /proc says; -1 where it cannot be read.
long long voluntary_switches(pid_t pid)
{
	std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
	for (std::string line; std::getline(status, line);) {
		const std::string field = "voluntary_ctxt_switches:";
		if (line.compare(0, field.size(), field) == 0)
			return std::stoll(line.substr(field.size()));
	}
	return -1;
}

LEAVE_OUT_WHERE("UnderALease/Leased.*",
                options().windows ? "a lease is Linux's, and Wine's open does not wait for one" : "");

TEST_P(Leased, ImageIsWaitedFor)
{
	const LeaseCase &c = GetParam();
	const int case_timeout_s = 20;
	TempDir dir;
	example_input(dir.path);
	int fd = open((dir.path / input).c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	// The lease's break is announced to its holder with SIGIO, whose
	// default would end the test.
	struct sigaction ignore = {}, previous;
	ignore.sa_handler = SIG_IGN;
	ASSERT_EQ(sigaction(SIGIO, &ignore, &previous), 0);
	if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
		int error = errno;
		close(fd);
		(void)sigaction(SIGIO, &previous, nullptr);
		GTEST_SKIP() << "this file system takes no lease: " << std::strerror(error);
	}
	Running child = start(program_command(), dir.path);
	bool breaking = wait_until(child, std::chrono::seconds(case_timeout_s),
	                           [&] { return fcntl(fd, F_GETLEASE) != F_WRLCK; });
	// While the holder takes its time, the run tries its open again every
	// 10 ms, asleep between: a run that spun, or slept far less, would
	// give up the processor far more often than once a try.  A loaded
	// machine only makes the tries fewer.
	const long long switches_before = voluntary_switches(child.pid);
	const auto held_from = std::chrono::steady_clock::now();
	if (breaking)
		c.then(dir.path);
	const long long held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now() - held_from).count();
	const long long switches = voluntary_switches(child.pid) - switches_before;
	(void)fcntl(fd, F_SETLEASE, F_UNLCK);
	close(fd);
	(void)sigaction(SIGIO, &previous, nullptr);
	Outcome got = finish(child, case_timeout_s);
	EXPECT_TRUE(breaking) << "the run never asked for the lease to be broken";
	const long long retry_ms = 10, slack = 20;
	if (switches_before >= 0 && switches >= 0) {
		EXPECT_LE(switches, 2 * held_ms / retry_ms + slack)
			<< "the run tried its open more often than every " << retry_ms << " ms, over "
			<< held_ms << " ms";
	}
	EXPECT_EQ(got.status, c.status) << got.out << got.err;
	EXPECT_EQ(got.out, c.out);
	if (c.header != nullptr) {
		EXPECT_EQ(read_file(dir.path / header), c.header);
	} else {
		EXPECT_EQ(listing(dir.path), input_only);
	}
}

INSTANTIATE_TEST_SUITE_P(UnderALease, Leased, testing::ValuesIn(lease_cases),
                         testing::PrintToStringParamName());

// A lease that is never broken is waited for only so long: the fault shim
// refuses every non-blocking open of the image as a lease does, and runs
// the clock on ten seconds at each reading.  The wait is the system's
// lease-break-time and a second, or 45 s and a second where it cannot be
// read; past it the image cannot be opened, and the old header is gone.
// Between each refused open and the next the run pauses, never spinning.
struct BreakTimeCase {
	const char *name;
	const char *break_time; // as /proc gives it, or "none"
	long refused;           // the opens refused before the wait ends
	long clock_step_s = 10; // how far the clock runs at each reading
};

DRV2H_CASE_PRINTS_ITS_NAME(BreakTimeCase)

class NeverBroken : public testing::TestWithParam<BreakTimeCase> {};

LEAVE_OUT_WHERE("UnderALease/NeverBroken.*", preload_unusable(options().fault_shim));

TEST_P(NeverBroken, IsWaitedForAsTheSystemSays)
{
	const BreakTimeCase &c = GetParam();
	TempDir dir, control;
	example_input(dir.path);
	stale_header(dir.path);
	const fs::path log = control.path / "lease.log";
	Environment environment = {{"DRV2H_TEST_FAIL", "lease"},
	                           {"DRV2H_TEST_FAULT_LOG", log},
	                           {"DRV2H_TEST_LEASE_BREAK_TIME", c.break_time},
	                           {"DRV2H_TEST_LEASE_CLOCK_STEP_S", std::to_string(c.clock_step_s)}};
	preload(environment, options().fault_shim);
	Outcome got = run(program_command(), dir.path, {}, 60, environment);
	EXPECT_EQ(got.status, 16) << got.err;
	EXPECT_EQ(got.out, open_error);
	EXPECT_EQ(listing(dir.path), input_only);
	std::istringstream said(read_file(log));
	std::string refused_word, paused_word;
	long refused = -1, paused = -1;
	said >> refused_word >> refused >> paused_word >> paused;
	ASSERT_EQ(refused_word + " " + paused_word, "refused paused") << read_file(log);
	// The k-th refusal's reading is k steps on: the wait, set at the
	// first, ends at the first k with k - 1 steps past it.
	EXPECT_EQ(refused, c.refused) << "the wait did not end when the system says";
	EXPECT_EQ(paused, refused - 1) << "a refused open was tried again without a pause";
}

INSTANTIATE_TEST_SUITE_P(
	UnderALease, NeverBroken,
	// Nine and ten seconds: the second reading is ten seconds and the pause
	// on, just past a wait of ten seconds, and a second short of one of
	// eleven.
	testing::Values(BreakTimeCase{"five_seconds", "5\n", 2},
	                BreakTimeCase{"nine_seconds", "9\n", 2},
	                BreakTimeCase{"ten_seconds", "10\n", 3},
	                BreakTimeCase{"ninety_five_seconds", "95\n", 11},
	                // Three digits, read whole.
	                BreakTimeCase{"a_hundred_and_twenty_seconds", "120\n", 14},
	                // None at all is a value, not an unreadable file.
	                BreakTimeCase{"zero_seconds", "0\n", 2},
	                // What no kernel writes is taken as unreadable: 45 s.
	                BreakTimeCase{"a_negative_value_45_seconds", "-5\n", 6},
	                BreakTimeCase{"not_a_number_45_seconds", "text\n", 6},
	                BreakTimeCase{"empty_45_seconds", "", 6},
	                BreakTimeCase{"unreadable_45_seconds", "none", 6},
	                // A second at a time, so that 45 s and a second tell from
	                // 44 s and a second.
	                BreakTimeCase{"unreadable_45_seconds_by_the_second", "none", 47, 1}),
	testing::PrintToStringParamName());

// The image's name taken from the file the run reads: another image
// renamed onto it, as a linker or install(1) puts a new build in place, or
// the image removed.  The run read a file that the name no longer holds,
// and leaves no header that make would take as newer than the name's.
struct NameCase {
	const char *name;
	bool replaced; // by another image; otherwise removed
};

DRV2H_CASE_PRINTS_ITS_NAME(NameCase)

class NameTaken : public testing::TestWithParam<NameCase> {};

TEST_P(NameTaken, IsAReadError)
{
	// Under Wine the harness is a native process, which Windows' sharing
	// does not bind: as a share's other clients, it can rename onto or
	// remove an image that the run holds open.
	TempDir dir;
	MidRun mid;
	const long long image_size = mid_run_image_size(mid, 64LL << 20);
	make_sparse(dir.path / input, image_size);
	const fs::path replacement = dir.path / "new.sys";
	write_file(replacement, std::string(static_cast<std::size_t>(image_size), '\x5a'));
	start_mid_run(mid, dir.path);
	const fs::path image = dir.path / input;
	bool taken = reach_mid_run(mid, dir.path) &&
	             (GetParam().replaced ? rename(replacement.c_str(), image.c_str())
	                                  : unlink(image.c_str())) == 0;
	go_on(mid);
	Outcome got = finish(mid.child);
	ASSERT_TRUE(taken) << "the run ended before the name could be taken; status " << got.status
	                   << got.out << got.err;
	EXPECT_EQ(got.status, 16) << got.err;
	EXPECT_EQ(got.out, platform_text(read_error));
	std::set<std::string> files;
	if (GetParam().replaced)
		files.insert(input);
	else
		files.insert(replacement.filename().string());
	EXPECT_EQ(listing(dir.path), files);
}

INSTANTIATE_TEST_SUITE_P(UnderTheRun, NameTaken,
                         testing::Values(NameCase{"replaced_by_a_rename", true},
                                         NameCase{"removed", false}),
                         testing::PrintToStringParamName());

// A link renamed onto the name, to a file on another file system that has
// the image's inode number (the first file made on each of two new ext4
// file systems): another file, though the numbers agree, is a read error.
LEAVE_OUT_WHERE("Input.LinkToAnotherFileSystemsFileOfTheSameInodeIsAReadError", preload_unusable(options().pause_shim));

TEST(Input, LinkToAnotherFileSystemsFileOfTheSameInodeIsAReadError)
{
	const FreshExt4 file_systems[2];
	for (const FreshExt4 &file_system : file_systems)
		if (!file_system.unusable.empty())
			GTEST_SKIP() << file_system.unusable;
	const fs::path dir = file_systems[0].mount->dir, image = dir / input;
	const fs::path other = file_systems[1].mount->dir / "other.sys";
	write_file(image, counting_bytes(4 << 16));
	write_file(other, std::string(4 << 16, '\x5a'));
	struct stat image_st = {}, other_st = {};
	ASSERT_EQ(stat(image.c_str(), &image_st), 0);
	ASSERT_EQ(stat(other.c_str(), &other_st), 0);
	if (image_st.st_ino != other_st.st_ino)
		GTEST_SKIP() << "the two first files have other inode numbers here";
	ASSERT_NE(image_st.st_dev, other_st.st_dev);
	MidRun mid;
	start_mid_run(mid, dir);
	bool linked = false;
	if (reach_mid_run(mid, dir)) {
		fs::create_symlink(other, dir / "link.sys");
		linked = rename((dir / "link.sys").c_str(), image.c_str()) == 0;
	}
	go_on(mid);
	Outcome got = finish(mid.child);
	ASSERT_TRUE(linked) << "the run was not held; status " << got.status << got.err;
	EXPECT_EQ(got.status, 16) << got.err;
	EXPECT_EQ(got.out, read_error);
	std::set<std::string> files = listing(dir);
	files.erase("lost+found/");
	EXPECT_EQ(files, input_only);
}

// Changes made while the run is held before the flush of its temporary
// header, which a slow disk makes long: after its last read, before the
// rename.  The image is checked once the header is on the disk, so each is
// a read error, with no header.
struct AtTheFlushCase {
	const char *name;
	void (*change)(const fs::path &dir);
	// What the directory holds afterwards.
	std::set<std::string> files;
};

DRV2H_CASE_PRINTS_ITS_NAME(AtTheFlushCase)

void another_image_renamed_onto_it(const fs::path &dir)
{
	write_file(dir / "new.sys", std::string(4 << 16, '\x5a'));
	ASSERT_EQ(rename((dir / "new.sys").c_str(), (dir / input).c_str()), 0);
}

void a_byte_rewritten_keeping_the_time(const fs::path &dir)
{
	struct stat before = {};
	ASSERT_EQ(stat((dir / input).c_str(), &before), 0);
	int fd = open((dir / input).c_str(), O_WRONLY);
	ASSERT_GE(fd, 0);
	rewrite_byte_keeping_the_time(fd, before, 1000);
	close(fd);
}

void the_image_removed(const fs::path &dir)
{
	ASSERT_EQ(unlink((dir / input).c_str()), 0);
}

class AtTheFlush : public testing::TestWithParam<AtTheFlushCase> {};

LEAVE_OUT_WHERE("UnderTheRun/AtTheFlush.*", preload_unusable(options().pause_shim));

TEST_P(AtTheFlush, ChangeIsAReadError)
{
	const AtTheFlushCase &c = GetParam();
	TempDir dir;
	Pause pause;
	write_file(dir.path / input, counting_bytes(4 << 16));
	Running child = start(program_command(), dir.path, {}, pause_environment(pause, "flush"));
	give_mark(pause.start);
	bool changed = false;
	if (wait_for_mark(child, pause.paused)) {
		c.change(dir.path);
		changed = true;
	}
	give_mark(pause.resume);
	Outcome got = finish(child);
	ASSERT_TRUE(changed) << "the run was not held at its flush; status " << got.status << got.err;
	EXPECT_EQ(got.status, 16) << got.err;
	EXPECT_EQ(got.out, read_error);
	EXPECT_EQ(listing(dir.path), c.files);
}

INSTANTIATE_TEST_SUITE_P(
	UnderTheRun, AtTheFlush,
	testing::Values(AtTheFlushCase{"another_image_renamed_onto_it", another_image_renamed_onto_it,
                                       input_only},
                        AtTheFlushCase{"a_byte_rewritten_with_its_time_set_back",
                                       a_byte_rewritten_keeping_the_time, input_only},
                        AtTheFlushCase{"the_image_removed", the_image_removed, {}}),
	testing::PrintToStringParamName());

// An image whose size changes while it is read, from another process's
// write: one that shrinks reads short of the size the run measured, and
// one that grows is still being written, so that a header of its first
// part would be a truncated image, newer than the name's.  Either is a
// read error, with no header.
struct SizeChangeCase {
	const char *name;
	// The image's size where the run is not held (held, it is 1 MiB), and
	// the size it is truncated to, as a multiple of it.
	long long unheld_size;
	long long new_size_times;
};

DRV2H_CASE_PRINTS_ITS_NAME(SizeChangeCase)

class SizeChangedWhileRead : public testing::TestWithParam<SizeChangeCase> {};

TEST_P(SizeChangedWhileRead, IsAReadError)
{
	const SizeChangeCase &c = GetParam();
	TempDir dir;
	MidRun mid;
	const long long image_size = mid_run_image_size(mid, c.unheld_size);
	make_sparse(dir.path / input, image_size);
	start_mid_run(mid, dir.path);
	bool changed = reach_mid_run(mid, dir.path) &&
	               truncate((dir.path / input).c_str(), c.new_size_times * image_size) == 0;
	go_on(mid);
	Outcome got = finish(mid.child);
	ASSERT_TRUE(changed) << "the run ended before the image's size could change; status "
	                     << got.status << got.out << got.err;
	expect_refused_as_changed(got, dir.path);
}

INSTANTIATE_TEST_SUITE_P(Input, SizeChangedWhileRead,
                         testing::Values(SizeChangeCase{"shrinking", 512LL << 20, 0},
                                         SizeChangeCase{"growing", 64LL << 20, 2}),
                         testing::PrintToStringParamName());

} // namespace
