// Images that change under the run, or that another process holds: the run
// notices a rewrite, a shrink or a growth, and waits for a lease.
#include "run_support.h"
#include "worked_example.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// An image rewritten in place while it is read, its size unchanged: the
// run notices at its end, says so and leaves no header.
TEST(Input, RewrittenWhileReadIsAReadError)
{
	TempDir dir;
	MidRun mid;
	make_sparse(dir.path / input, mid_run_image_size(mid, 64LL << 20));
	start_mid_run(mid, dir.path);
	bool rewritten = false;
	if (reach_mid_run(mid, dir.path)) {
		int fd = open((dir.path / input).c_str(), O_WRONLY);
		rewritten = fd >= 0 && pwrite(fd, "rewritten", 9, 0) == 9;
		if (fd >= 0)
			close(fd);
	}
	go_on(mid);
	Outcome got = finish(mid.child);
	ASSERT_TRUE(rewritten) << "the run ended before the image could be rewritten; status "
	                       << got.status;
	EXPECT_EQ(got.status, 16);
	EXPECT_EQ(got.out, platform_text(read_error));
	EXPECT_EQ(listing(dir.path), input_only);
}

// An image under a write lease, as Samba's oplocks and NFS delegations
// hold them: the run's open waits for the lease to be broken, as any
// reader's does, and then converts the image.
TEST(Input, LeasedImageIsWaitedFor)
{
	if (options().windows)
		GTEST_SKIP() << "a lease is Linux's, and Wine's open does not wait for one";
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
	bool breaking = wait_until(child, std::chrono::seconds(20),
	                           [&] { return fcntl(fd, F_GETLEASE) != F_WRLCK; });
	(void)fcntl(fd, F_SETLEASE, F_UNLCK);
	close(fd);
	(void)sigaction(SIGIO, &previous, nullptr);
	Outcome got = finish(child);
	EXPECT_TRUE(breaking) << "the run never asked for the lease to be broken";
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	EXPECT_EQ(read_file(dir.path / header), worked_example_header);
}

// An image that shrinks while it is read: the run reads short of the size it
// measured, says so, and leaves no header.
TEST(Input, ShrinkingWhileReadIsAReadError)
{
	TempDir dir;
	MidRun mid;
	make_sparse(dir.path / input, mid_run_image_size(mid, 512LL << 20));
	start_mid_run(mid, dir.path);
	bool shrunk = reach_mid_run(mid, dir.path) && truncate((dir.path / input).c_str(), 0) == 0;
	go_on(mid);
	Outcome got = finish(mid.child);
	ASSERT_TRUE(shrunk) << "the run ended before the image could shrink; status " << got.status;
	EXPECT_EQ(got.status, 16);
	EXPECT_EQ(got.out, platform_text(read_error));
	EXPECT_EQ(listing(dir.path), input_only);
}

// An image that grows while it is read: the header holds the length the
// run measured, as a run on the image before it grew writes it.
TEST(Input, GrowingWhileReadKeepsTheMeasuredLength)
{
	TempDir dir, reference;
	MidRun mid;
	const long long image_size = mid_run_image_size(mid, 64LL << 20);
	make_sparse(dir.path / input, image_size);
	make_sparse(reference.path / input, image_size);
	start_mid_run(mid, dir.path);
	bool grown = reach_mid_run(mid, dir.path) &&
	             truncate((dir.path / input).c_str(), 2 * image_size) == 0;
	go_on(mid);
	Outcome got = finish(mid.child);
	ASSERT_TRUE(grown) << "the run ended before the image could grow; status " << got.status;
	EXPECT_EQ(got.status, 0) << got.out << got.err;
	ASSERT_EQ(run(program_command(), reference.path).status, 0);
	EXPECT_TRUE(same_contents(dir.path / header, reference.path / header))
		<< "the header differs from the one of the image before it grew";
}

} // namespace
