// The Windows primitives of src/platform_windows.cpp one by one, built for
// Windows and run under Wine: the exclusive create, the open image's name
// and the files' identities, the rename's refusals and its pause, the random draw (its failure made by
// tests/windows/windows_bcrypt.cpp, loaded in place of Wine's bcrypt.dll) and the
// flush to the disk.  Each case runs in
// a fresh directory of its own, made current.

#include "platform.h"
#include "windows_unit.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char random_fails_variable[] = "DRV2H_TEST_RANDOM_FAILS";
const char others_bytes[] = "another process's file\n";

// Whether the file holds exactly `bytes`.
bool holds(const char *name, const char *bytes)
{
	char buffer[256] = {};
	std::FILE *in = std::fopen(name, "rb");
	if (in == nullptr)
		return false;
	std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, in);
	(void)std::fclose(in);
	return n == std::strlen(bytes) && std::memcmp(buffer, bytes, n) == 0;
}

bool put(const char *name, const char *bytes)
{
	std::FILE *out = std::fopen(name, "wb");
	if (out == nullptr)
		return false;
	bool written = std::fputs(bytes, out) >= 0;
	return std::fclose(out) == 0 && written;
}

void makes_a_new_file_for_writing()
{
	std::FILE *out = create_exclusive("new.tmp");
	UNIT_ASSERT(out != nullptr);
	UNIT_EXPECT(std::fputs("text\n", out) >= 0);
	UNIT_EXPECT(std::fclose(out) == 0);
	// Binary mode: the line end as it was given.
	UNIT_EXPECT(holds("new.tmp", "text\n"));
}

// Another file under the name is never opened, let alone emptied, and the
// refusal says the name is taken, so that the run draws another.
void refuses_a_taken_name_and_leaves_its_file()
{
	UNIT_ASSERT(put("taken.tmp", others_bytes));
	errno = 0;
	std::FILE *out = create_exclusive("taken.tmp");
	UNIT_EXPECT(out == nullptr);
	UNIT_EXPECT(errno == EEXIST);
	if (out != nullptr)
		(void)std::fclose(out);
	UNIT_EXPECT(holds("taken.tmp", others_bytes));
}

// A create refused for another reason (no such directory) is not a taken
// name: other names could not help.
void other_refusals_are_not_a_taken_name()
{
	errno = 0;
	std::FILE *out = create_exclusive("missing\\new.tmp");
	UNIT_EXPECT(out == nullptr);
	UNIT_EXPECT(errno != EEXIST && errno != 0);
}

// The interruption handler deletes the file while the run has it open.
void open_file_can_be_deleted()
{
	std::FILE *out = create_exclusive("open.tmp");
	UNIT_ASSERT(out != nullptr);
	UNIT_EXPECT(delete_file("open.tmp"));
	(void)std::fclose(out);
	UNIT_EXPECT(GetFileAttributesA("open.tmp") == INVALID_FILE_ATTRIBUTES);
}

// The image, as the run holds it open, can be neither renamed over nor
// removed by another Windows process; looked up by its name meanwhile (the
// look refused by no sharing), it is the file the run has open, and
// another file is another.
void open_image_keeps_its_name_and_identity()
{
	UNIT_ASSERT(put(input_name, "image\n"));
	UNIT_ASSERT(put("new.sys", others_bytes));
	std::FILE *in = open_input();
	UNIT_ASSERT(in != nullptr);
	UNIT_EXPECT(MoveFileExA("new.sys", input_name, MOVEFILE_REPLACE_EXISTING) == 0);
	UNIT_EXPECT(DeleteFileA(input_name) == 0);
	FileIdentity opened = {}, named = {}, other = {};
	UNIT_EXPECT(open_file_identity(in, opened));
	UNIT_EXPECT(named_file_identity(input_name, named));
	UNIT_EXPECT(named_file_identity("new.sys", other));
	UNIT_EXPECT(opened.volume == named.volume && opened.index == named.index);
	UNIT_EXPECT(other.volume == named.volume && other.index != named.index);
	(void)std::fclose(in);
	UNIT_EXPECT(holds(input_name, "image\n"));
}

// Nothing under the name, nothing to compare.
void a_missing_name_has_no_identity()
{
	FileIdentity named = {};
	UNIT_EXPECT(!named_file_identity("missing.sys", named));
}

void random_bytes_are_drawn_anew()
{
	unsigned char first[16] = {}, second[16] = {};
	UNIT_ASSERT(random_bytes(first, sizeof first));
	UNIT_ASSERT(random_bytes(second, sizeof second));
	UNIT_EXPECT(std::memcmp(first, second, sizeof first) != 0);
}

// Every byte of a buffer is drawn, at every size the run draws (a name's
// sixteen, the digest's keys), several times over: no byte keeps the
// pattern it held before in every draw, and no two draws are one.
void random_bytes_fill_every_byte()
{
	const std::size_t sizes[] = {16, 136};
	const int draws = 8;
	const unsigned char pattern = 0xa5;
	for (std::size_t size : sizes) {
		unsigned char drawn[draws][136];
		bool kept[136];
		for (std::size_t i = 0; i < size; i++)
			kept[i] = true;
		for (int draw = 0; draw < draws; draw++) {
			std::memset(drawn[draw], pattern, sizeof drawn[draw]);
			UNIT_ASSERT(random_bytes(drawn[draw], size));
			for (std::size_t i = 0; i < size; i++)
				kept[i] = kept[i] && drawn[draw][i] == pattern;
			for (int earlier = 0; earlier < draw; earlier++)
				UNIT_EXPECT(std::memcmp(drawn[earlier], drawn[draw], size) != 0);
		}
		for (std::size_t i = 0; i < size; i++)
			UNIT_EXPECT(!kept[i]);
	}
}

// Whether the bcrypt.dll of the process is the stand-in that can fail.
bool stand_in_loaded()
{
	HMODULE module = GetModuleHandleA("bcrypt.dll");
	return module != nullptr && GetProcAddress(module, "drv2h_bcrypt_stand_in") != nullptr;
}

// Where the system gives no random bytes, the draw says so, and the run
// derives its names instead of taking whatever the buffer held.
void random_bytes_fail_where_the_system_gives_none()
{
	// The stand-in is built where the toolchain links libraries (MinGW-w64),
	// and the test then has WINEDLLOVERRIDES=bcrypt=n,b and this variable.
	if (std::getenv("DRV2H_TEST_BCRYPT_STAND_IN") == nullptr)
		UNIT_SKIP("no stand-in bcrypt.dll is built here");
	UNIT_ASSERT(stand_in_loaded());
	UNIT_ASSERT(SetEnvironmentVariableA(random_fails_variable, "1") != 0);
	unsigned char bytes[16];
	bool drawn = random_bytes(bytes, sizeof bytes);
	(void)SetEnvironmentVariableA(random_fails_variable, nullptr);
	UNIT_EXPECT(!drawn);
}

void flush_succeeds_on_a_written_file()
{
	std::FILE *out = create_exclusive("flushed.tmp");
	UNIT_ASSERT(out != nullptr);
	UNIT_EXPECT(std::fputs("text\n", out) >= 0 && std::fflush(out) == 0);
	UNIT_EXPECT(flush_to_disk(out));
	(void)std::fclose(out);
}

// A flush that the system refuses (on a handle opened for reading only) is
// reported, so that the run never renames a header that may not be on the
// disk.
void flush_reports_a_refusal()
{
	UNIT_ASSERT(put("read_only.tmp", "text\n"));
	std::FILE *in = std::fopen("read_only.tmp", "rb");
	UNIT_ASSERT(in != nullptr);
	HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(in)));
	UNIT_EXPECT(FlushFileBuffers(handle) == 0); // the system's own refusal
	UNIT_EXPECT(!flush_to_disk(in));
	(void)std::fclose(in);
}

// The header's name held open by another handle that does not share
// deletion, as an overlapping run's del holds it: a passing refusal while
// held, and the rename goes through once let go.
void held_name_is_a_passing_refusal()
{
	UNIT_ASSERT(put("new.tmp", "new\n") && put("held.h", others_bytes));
	HANDLE held = CreateFileA("held.h", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
	                          FILE_ATTRIBUTE_NORMAL, nullptr);
	UNIT_ASSERT(held != INVALID_HANDLE_VALUE);
	UNIT_EXPECT(replace_file("new.tmp", "held.h") == replace_busy);
	(void)CloseHandle(held);
	UNIT_EXPECT(replace_file("new.tmp", "held.h") == replaced);
	UNIT_EXPECT(holds("held.h", "new\n"));
}

// The same hold on a read-only file: Windows would refuse its replacement
// however long the run waited, so the refusal is for good.
void held_read_only_name_is_a_refusal_for_good()
{
	UNIT_ASSERT(put("new.tmp", "new\n") && put("held.h", others_bytes));
	UNIT_ASSERT(SetFileAttributesA("held.h", FILE_ATTRIBUTE_READONLY) != 0);
	HANDLE held = CreateFileA("held.h", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
	                          FILE_ATTRIBUTE_NORMAL, nullptr);
	UNIT_EXPECT(held != INVALID_HANDLE_VALUE);
	UNIT_EXPECT(replace_file("new.tmp", "held.h") == replace_refused);
	if (held != INVALID_HANDLE_VALUE)
		(void)CloseHandle(held);
	UNIT_EXPECT(holds("held.h", others_bytes));
	// Writable again, so that the fresh directory can be emptied.
	(void)SetFileAttributesA("held.h", FILE_ATTRIBUTE_NORMAL);
}

// A pause is as long as asked, by the system's clock: the rename's retries
// are spread over their two seconds.  Only the lower bound is checked,
// which load cannot break.
void pause_lasts_at_least_as_long_as_asked()
{
	const int asked_ms = 50;
	LARGE_INTEGER frequency, before, after;
	UNIT_ASSERT(QueryPerformanceFrequency(&frequency) != 0);
	UNIT_ASSERT(QueryPerformanceCounter(&before) != 0);
	pause_ms(asked_ms);
	UNIT_ASSERT(QueryPerformanceCounter(&after) != 0);
	// A millisecond's slack for the clocks' granularity.
	UNIT_EXPECT((after.QuadPart - before.QuadPart) * 1000 >=
	            (asked_ms - 1) * frequency.QuadPart);
}

void process_id_is_the_systems()
{
	UNIT_EXPECT(process_id() == static_cast<unsigned long>(GetCurrentProcessId()));
}

// Runs `run` in a fresh directory, made current, removed with its files
// after.
void in_fresh_directory(void (*run)())
{
	char base[MAX_PATH], previous[MAX_PATH], directory[MAX_PATH + 32];
	UNIT_ASSERT(GetTempPathA(MAX_PATH, base) != 0 && GetCurrentDirectoryA(MAX_PATH, previous) != 0);
	for (unsigned attempt = GetTickCount();; attempt++) {
		(void)std::snprintf(directory, sizeof directory, "%sdrv2h-unit-%u", base, attempt);
		if (CreateDirectoryA(directory, nullptr) != 0)
			break;
		UNIT_ASSERT(GetLastError() == ERROR_ALREADY_EXISTS);
	}
	UNIT_ASSERT(SetCurrentDirectoryA(directory) != 0);
	run();
	(void)SetCurrentDirectoryA(previous);
	char pattern[MAX_PATH + 40];
	(void)std::snprintf(pattern, sizeof pattern, "%s\\*", directory);
	WIN32_FIND_DATAA found;
	HANDLE search = FindFirstFileA(pattern, &found);
	if (search != INVALID_HANDLE_VALUE) {
		do {
			char path[2 * MAX_PATH + 40];
			(void)std::snprintf(path, sizeof path, "%s\\%s", directory, found.cFileName);
			(void)DeleteFileA(path);
		} while (FindNextFileA(search, &found) != 0);
		(void)FindClose(search);
	}
	(void)RemoveDirectoryA(directory);
}

#define IN_FRESH_DIRECTORY(name, function)                                           \
	{                                                                                \
		name, [] { in_fresh_directory(function); }                                   \
	}

const UnitCase cases[] = {
	IN_FRESH_DIRECTORY("CreateExclusive.MakesANewFileForWriting", makes_a_new_file_for_writing),
	IN_FRESH_DIRECTORY("CreateExclusive.RefusesATakenNameAndLeavesItsFile",
	                   refuses_a_taken_name_and_leaves_its_file),
	IN_FRESH_DIRECTORY("CreateExclusive.OtherRefusalsAreNotATakenName",
	                   other_refusals_are_not_a_taken_name),
	IN_FRESH_DIRECTORY("CreateExclusive.OpenFileCanBeDeleted", open_file_can_be_deleted),
	IN_FRESH_DIRECTORY("OpenInput.ImageKeepsItsNameAndIdentityWhileOpen",
	                   open_image_keeps_its_name_and_identity),
	IN_FRESH_DIRECTORY("FileIdentity.MissingNameHasNone", a_missing_name_has_no_identity),
	{"RandomBytes.AreDrawnAnew", random_bytes_are_drawn_anew},
	{"RandomBytes.FillEveryByte", random_bytes_fill_every_byte},
	{"RandomBytes.FailWhereTheSystemGivesNone", random_bytes_fail_where_the_system_gives_none},
	IN_FRESH_DIRECTORY("FlushToDisk.SucceedsOnAWrittenFile", flush_succeeds_on_a_written_file),
	IN_FRESH_DIRECTORY("FlushToDisk.ReportsARefusal", flush_reports_a_refusal),
	IN_FRESH_DIRECTORY("ReplaceFile.HeldNameIsAPassingRefusal", held_name_is_a_passing_refusal),
	IN_FRESH_DIRECTORY("ReplaceFile.HeldReadOnlyNameIsARefusalForGood",
	                   held_read_only_name_is_a_refusal_for_good),
	{"PauseMs.LastsAtLeastAsLongAsAsked", pause_lasts_at_least_as_long_as_asked},
	{"ProcessId.IsTheSystems", process_id_is_the_systems},
};

} // namespace

int main(int argc, char **argv)
{
	return run_unit_cases(cases, argc, argv);
}
