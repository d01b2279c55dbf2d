// A crash at any moment of a run, after ALICE (Pillai et al., OSDI 2014):
// the run's calls on the directory's files are recorded with strace, and
// every state of the disk that a crash after any one of them could leave is
// built under a weak model of persistence:
//
//   - data written and not yet flushed (fsync) may be lost, or partly there;
//   - the directory's changes (create, rename, unlink) reach the disk in
//     their order, and those not yet flushed with the directory may be lost;
//   - the two are independent: a rename may reach the disk before data that
//     no flush ordered ahead of it.
//
// Each state must hold, under the header's name, no header, the old one or
// the whole new one; and once the run has exited 0, only the new one.

#include "case_name.h"
#include "run_support.h"
#include "run_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One call of the run, as the model sees it.  Files are inodes, numbered:
// the old header is 0, each file the run creates the next number.
struct Event {
	enum Kind { create, rename, unlink, write, file_flush, directory_flush } kind;
	std::string name = {}, to = {}; // the directory's changes
	int inode = -1;                 // write and file_flush
	long long offset = 0, size = 0;
	std::string call = {};          // as strace showed it
};

const int old_header_inode = 0;

// The quoted strings of a call, in order.
std::vector<std::string> quoted(const std::string &call)
{
	std::vector<std::string> strings;
	for (std::size_t at = call.find('"'); at != std::string::npos;) {
		std::size_t end = call.find('"', at + 1);
		if (end == std::string::npos)
			break;
		strings.push_back(call.substr(at + 1, end - at - 1));
		at = call.find('"', end + 1);
	}
	return strings;
}

// The number after `prefix` at the start of a call, or -1.
int first_number(const std::string &call, const std::string &prefix)
{
	if (call.rfind(prefix, 0) != 0)
		return -1;
	return std::atoi(call.c_str() + prefix.size());
}

// The run's calls on files of its directory (names without a slash), as
// events; the loader's opens of libraries elsewhere are not the run's.
std::vector<Event> events_of(const std::vector<std::string> &calls)
{
	std::vector<Event> events;
	std::map<int, int> inode_of_fd;       // a descriptor on a created file
	std::map<int, long long> position_of; // its file position
	std::map<std::string, int> inode_of_name = {{header, old_header_inode}};
	std::vector<int> directory_fds;
	int inodes = 1;
	for (const auto &call : calls) {
		const int result = result_of(call);
		const std::vector<std::string> names = quoted(call);
		if (is_open_call(call) && result >= 0 && !names.empty() &&
		    names[0].find('/') == std::string::npos) {
			if (names[0] == ".")
				directory_fds.push_back(result);
			else if (call.find("O_CREAT") != std::string::npos) {
				// A new file, or one truncated in place: either way what the
				// name holds from then on starts empty.
				int inode = inodes++;
				events.push_back({.kind = Event::create, .name = names[0], .inode = inode,
				                  .call = call});
				inode_of_name[names[0]] = inode;
				inode_of_fd[result] = inode;
				position_of[result] = 0;
			}
		} else if (int fd = first_number(call, "write("); fd >= 0 && inode_of_fd.count(fd) &&
		                                                   result > 0) {
			events.push_back({.kind = Event::write, .inode = inode_of_fd[fd],
			                  .offset = position_of[fd], .size = result, .call = call});
			position_of[fd] += result;
		} else if (int fd = std::max(first_number(call, "fsync("), first_number(call, "fdatasync("));
		           fd >= 0 && result == 0) {
			if (std::find(directory_fds.begin(), directory_fds.end(), fd) != directory_fds.end())
				events.push_back({.kind = Event::directory_flush, .call = call});
			else if (inode_of_fd.count(fd))
				events.push_back({.kind = Event::file_flush, .inode = inode_of_fd[fd], .call = call});
		} else if (call.rfind("rename(", 0) == 0 && result == 0 && names.size() == 2) {
			events.push_back({.kind = Event::rename, .name = names[0], .to = names[1], .call = call});
			inode_of_name[names[1]] = inode_of_name[names[0]];
			inode_of_name.erase(names[0]);
		} else if (call.rfind("unlink(", 0) == 0 && result == 0 && names.size() == 1) {
			events.push_back({.kind = Event::unlink, .name = names[0], .call = call});
			inode_of_name.erase(names[0]);
		} else if (int fd = first_number(call, "close("); fd >= 0) {
			inode_of_fd.erase(fd);
			directory_fds.erase(std::remove(directory_fds.begin(), directory_fds.end(), fd),
			                    directory_fds.end());
		}
	}
	return events;
}

bool is_directory_change(const Event &event)
{
	return event.kind == Event::create || event.kind == Event::rename ||
	       event.kind == Event::unlink;
}

// What a name holds once the first `count` directory changes of `events`
// have reached the disk: an inode, or none.
std::optional<int> inode_after(const std::vector<Event> &events, std::size_t count,
                               const std::string &name)
{
	std::map<std::string, int> inode_of_name = {{header, old_header_inode}};
	std::size_t applied = 0;
	for (const auto &event : events) {
		if (!is_directory_change(event))
			continue;
		if (applied++ == count)
			break;
		if (event.kind == Event::create)
			inode_of_name[event.name] = event.inode;
		else if (event.kind == Event::unlink)
			inode_of_name.erase(event.name);
		else if (inode_of_name.count(event.name)) {
			inode_of_name[event.to] = inode_of_name[event.name];
			inode_of_name.erase(event.name);
		}
	}
	auto found = inode_of_name.find(name);
	if (found == inode_of_name.end())
		return std::nullopt;
	return found->second;
}

// The contents an inode may have on the disk after the first `crash`
// events, its bytes taken from `written` (what the run wrote, in order):
// the flushed writes, with each choice for the others of none, all, each
// one but one, and the first half of each.
std::vector<std::string> contents_after(const std::vector<Event> &events, std::size_t crash,
                                        int inode, const std::string &written)
{
	std::vector<const Event *> durable, pending;
	for (std::size_t i = 0; i < crash; i++) {
		const Event &event = events[i];
		if (event.inode != inode)
			continue;
		if (event.kind == Event::write)
			pending.push_back(&event);
		else if (event.kind == Event::file_flush) {
			durable.insert(durable.end(), pending.begin(), pending.end());
			pending.clear();
		}
	}
	// Each choice: how much of each pending write is there (0, half, all).
	std::vector<std::vector<int>> choices = {std::vector<int>(pending.size(), 0),
	                                         std::vector<int>(pending.size(), 2),
	                                         std::vector<int>(pending.size(), 1)};
	for (std::size_t lost = 0; lost < pending.size(); lost++) {
		choices.push_back(std::vector<int>(pending.size(), 2));
		choices.back()[lost] = 0;
	}
	std::vector<std::string> contents;
	for (const auto &choice : choices) {
		std::string bytes;
		auto put = [&](const Event &write, long long size) {
			if (static_cast<long long>(bytes.size()) < write.offset + size)
				bytes.resize(static_cast<std::size_t>(write.offset + size), '\0');
			for (long long i = 0; i < size; i++) {
				auto at = static_cast<std::size_t>(write.offset + i);
				bytes[at] = at < written.size() ? written[at] : '\0';
			}
		};
		for (const Event *write : durable)
			put(*write, write->size);
		for (std::size_t i = 0; i < pending.size(); i++)
			put(*pending[i], pending[i]->size * choice[i] / 2);
		contents.push_back(bytes);
	}
	return contents;
}

// Every state a crash could leave, checked; what is wrong with the first
// that is wrong, or nothing.
std::string first_bad_state(const std::vector<Event> &events, const std::string &new_header)
{
	for (std::size_t crash = 0; crash <= events.size(); crash++) {
		const bool after_exit = crash == events.size();
		std::size_t changes = 0, flushed_changes = 0;
		for (std::size_t i = 0; i < crash; i++) {
			if (is_directory_change(events[i]))
				changes++;
			else if (events[i].kind == Event::directory_flush)
				flushed_changes = changes;
		}
		for (std::size_t reached = flushed_changes; reached <= changes; reached++) {
			std::ostringstream where;
			where << "a crash "
			      << (after_exit ? std::string("after the run exited")
			                     : "before call " + events[crash].call)
			      << ", with " << reached << " of " << changes << " changes of the directory on the disk, ";
			std::optional<int> inode = inode_after(events, reached, header);
			if (!inode) {
				if (after_exit)
					return where.str() + "leaves no header";
				continue;
			}
			if (*inode == old_header_inode) {
				if (after_exit)
					return where.str() + "leaves the old header";
				continue;
			}
			for (const auto &bytes : contents_after(events, crash, *inode, new_header))
				if (bytes != new_header)
					return where.str() + "leaves " + std::to_string(bytes.size()) +
					       " bytes under the header's name, not the " +
					       std::to_string(new_header.size()) + " of the new header";
		}
	}
	return "";
}

const char crash_calls[] = "openat,open,write,fsync,fdatasync,rename,unlink,close";

LEAVE_OUT_WHERE("Crash.EveryStateACrashCanLeaveHoldsAWholeHeaderOrNone", strace_watches_the_launcher());

TEST(Crash, EveryStateACrashCanLeaveHoldsAWholeHeaderOrNone)
{
	SKIP_WITHOUT_STRACE();
	TempDir dir;
	// A header of several writes, over an old one.
	const std::string image = counting_bytes(3 * 65536 + 5);
	write_file(dir.path / input, image);
	stale_header(dir.path);
	Traced traced = traced_run(dir.path, crash_calls);
	ASSERT_EQ(traced.outcome.status, 0) << traced.outcome.out << traced.outcome.err;
	const std::string new_header = read_file(dir.path / header);
	ASSERT_TRUE(new_header == expected_header(image)) << "the header is not exact";
	std::vector<Event> events = events_of(traced.calls);
	int writes = 0;
	for (const auto &event : events)
		writes += event.kind == Event::write;
	ASSERT_GT(writes, 1) << "the run's writes of the header were not seen";
	EXPECT_EQ(first_bad_state(events, new_header), "");
}

// The model itself, on call sequences written out: it must find the states
// that the faults it is there for leave.
struct ModelCase {
	const char *name;
	std::vector<std::string> calls;
	bool sound;
};

DRV2H_CASE_PRINTS_ITS_NAME(ModelCase)

const char create_call[] =
	"openat(AT_FDCWD, \"_SYS_BIN.h.1.0.tmp\", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 3";
const char unlink_call[] = "unlink(\"_SYS_BIN.h\") = 0";
const char write_call[] = "write(3, \"#define\", 7) = 7";
const char second_write_call[] = "write(3, \"xxxx\", 4) = 4";
const char flush_call[] = "fsync(3) = 0";
const char close_call[] = "close(3) = 0";
const char rename_call[] = "rename(\"_SYS_BIN.h.1.0.tmp\", \"_SYS_BIN.h\") = 0";
const char directory_call[] = "openat(AT_FDCWD, \".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 4";
const char directory_flush_call[] = "fsync(4) = 0";
const char directory_close_call[] = "close(4) = 0";

std::vector<ModelCase> model_cases()
{
	return {
		{"flushed_then_renamed_then_directory_flushed",
		 {unlink_call, create_call, write_call, second_write_call, flush_call, close_call,
		  rename_call, directory_call, directory_flush_call, directory_close_call},
		 true},
		{"never_flushed",
		 {unlink_call, create_call, write_call, second_write_call, close_call, rename_call,
		  directory_call, directory_flush_call, directory_close_call},
		 false},
		{"renamed_before_the_flush",
		 {unlink_call, create_call, write_call, second_write_call, rename_call, directory_call,
		  directory_flush_call, directory_close_call, flush_call, close_call},
		 false},
		{"flushed_before_the_last_write",
		 {unlink_call, create_call, write_call, flush_call, second_write_call, close_call,
		  rename_call, directory_call, directory_flush_call, directory_close_call},
		 false},
		{"directory_never_flushed",
		 {unlink_call, create_call, write_call, second_write_call, flush_call, close_call,
		  rename_call},
		 false},
		{"written_in_place",
		 {"openat(AT_FDCWD, \"_SYS_BIN.h\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 3", write_call,
		  second_write_call, flush_call, close_call, directory_call, directory_flush_call,
		  directory_close_call},
		 false},
	};
}

class CrashModel : public testing::TestWithParam<ModelCase> {};

TEST_P(CrashModel, FindsTheStatesThatFaultsLeave)
{
	const ModelCase &c = GetParam();
	const std::string new_header = "#definexxxx";
	std::string bad = first_bad_state(events_of(c.calls), new_header);
	if (c.sound)
		EXPECT_EQ(bad, "");
	else
		EXPECT_NE(bad, "") << "no state found wrong";
}

INSTANTIATE_TEST_SUITE_P(Sequences, CrashModel, testing::ValuesIn(model_cases()),
                         testing::PrintToStringParamName());

} // namespace
