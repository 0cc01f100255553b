// What the kernel will not produce on demand, made at the system-call seam
// (-Wl,--wrap=prctl,--wrap=fork): the parent dying between a worker's fork
// and its PR_SET_PDEATHSIG, and fork failing.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sockdispatch/host/workers.h"

extern "C" {
// The linker's --wrap option sends the program's calls to the __wrap_ functions and binds these
// names to the libc versions, so a wrapper can pass a call through.
int __real_prctl(int option, unsigned long, unsigned long, unsigned long, unsigned long);
pid_t __real_fork();
}

namespace {

// Set in a supervisor after its own fork; its workers inherit them.
bool orphan_before_pdeathsig = false;
// Counted down in whichever process calls fork; setting it only after the test's own fork keeps
// that one from failing.
int forks_to_fail = 0;
int report_to = -1;

// Runs in forked processes, where a gtest failure would be recorded in a copy nobody reads; an
// exit status carries the error out instead.
void say_to_test(const std::string& line) {
    if (write(report_to, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(121);
}

}  // namespace

// The worker kills its parent and waits to be handed to the test (a
// subreaper) before it asks for the parent-death signal.
extern "C" int __wrap_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4,
                            unsigned long a5) {
    if (option == PR_SET_PDEATHSIG && orphan_before_pdeathsig) {
        const pid_t parent = getppid();
        // The pid has to be sent before the kill, since the dead supervisor can no longer tell the
        // test whom to wait for.
        say_to_test("worker " + std::to_string(getpid()) + "\n");
        kill(parent, SIGKILL);
        // getppid() changes once the orphan has been given a new parent. The wait is bounded at
        // 2000 naps of 5 ms, 10 s.
        for (int nap = 0; nap < 2000 && getppid() == parent; ++nap) poll(nullptr, 0, 5);
    }
    return __real_prctl(option, a2, a3, a4, a5);
}

extern "C" pid_t __wrap_fork() {
    if (forks_to_fail > 0) {
        --forks_to_fail;
        // A failed fork reports through errno, and the test below looks for the strerror text of
        // this very value in the supervisor's message.
        errno = EAGAIN;
        return -1;
    }
    return __real_fork();
}

namespace {

using steady = std::chrono::steady_clock;

// Everything written to fd until every writer has gone, 30 s at most.
std::string read_to_end(int fd) {
    std::string text;
    const auto deadline = steady::now() + std::chrono::seconds(30);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        pollfd ready{fd, POLLIN, 0};
        // The deadline covers the whole read, not each chunk. The marker ends up in the text that
        // failing assertions print, so a timeout can be told from a short output.
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return text + "(timed out)";
        char chunk[512];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

// The wait status of a child, or -1 if it is still running after 30 s.
int wait_child(pid_t pid) {
    for (int nap = 0; nap < 6000; ++nap) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        poll(nullptr, 0, 5);
    }
    return -1;
}

TEST(worker_start, a_worker_whose_parent_died_before_its_pdeathsig_runs_no_body) {
    // As subreaper the test process becomes the orphaned worker's parent, without which waitpid
    // could not collect its status.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    std::fflush(nullptr);
    const pid_t supervisor = fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
        close(reports[0]);
        report_to = reports[1];
        orphan_before_pdeathsig = true;
        _exit(sockdispatch::run_workers(sockdispatch::worker_options{}, [](int) {
            say_to_test("body ran\n");
            return 0;
        }));
    }
    // While the test still held a write end, read_to_end would never see the end of the pipe.
    close(reports[1]);
    const std::string text = read_to_end(reports[0]);
    close(reports[0]);
    const int supervisor_status = wait_child(supervisor);
    EXPECT_TRUE(WIFSIGNALED(supervisor_status) && WTERMSIG(supervisor_status) == SIGKILL);
    EXPECT_EQ(text.find("body ran"), std::string::npos) << text;
    const auto at = text.find("worker ");
    ASSERT_NE(at, std::string::npos) << text;
    // "worker " is 7 characters long, so atoi starts at the first digit and stops at the newline.
    const int worker_status = wait_child(static_cast<pid_t>(std::atoi(text.c_str() + at + 7)));
    EXPECT_TRUE(WIFEXITED(worker_status) && WEXITSTATUS(worker_status) == 1) << worker_status;
}

TEST(worker_start, a_failed_fork_is_retried_after_the_back_off) {
    int errors[2];
    ASSERT_EQ(pipe(errors), 0);
    std::fflush(nullptr);
    const pid_t supervisor = fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
        close(errors[0]);
        if (dup2(errors[1], STDERR_FILENO) < 0) _exit(120);
        close(errors[1]);
        // Two failures give two waits, 20 ms and then the doubled 40 ms; the third fork goes
        // through and the body ends cleanly.
        forks_to_fail = 2;
        sockdispatch::worker_options options;
        options.restart_delay_ms = 20;
        _exit(sockdispatch::run_workers(options, [](int) { return 0; }));
    }
    close(errors[1]);
    const std::string text = read_to_end(errors[0]);
    close(errors[0]);
    const int status = wait_child(supervisor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string failed = "sockdispatch: worker 0: fork failed: " + std::string(std::strerror(EAGAIN));
    const auto first = text.find(failed + "; retrying in 20 ms\n");
    const auto second = text.find(failed + "; retrying in 40 ms\n");
    const auto ran = text.find(") exited with status 0; not restarted\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_NE(ran, std::string::npos) << text;
    EXPECT_TRUE(first < second && second < ran) << text;
}

}  // namespace
