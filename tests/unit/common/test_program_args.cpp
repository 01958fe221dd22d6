#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "program_args.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr const char* USAGE = "usage: prog [DEVICE]\n";

TEST(StandardArguments, HelpVersionAndOneLineRefusals) {
    const std::string see = " (see 'prog --help')\n";
    const std::string version = std::string("prog ") + gw::program_version() + "\n";
    using Args = std::vector<std::string>;
    struct Case { Args args; int operands; std::optional<int> status; std::string out, err; };
    for (const Case& c : {
             Case{{}, 0, std::nullopt, "", ""},
             Case{{"--help"}, 0, 0, USAGE, ""},
             Case{{"--version"}, 1, 0, version, ""},
             Case{{"/dev/ttyS0"}, 1, std::nullopt, "", ""},
             Case{{"-"}, 1, std::nullopt, "", ""},  // a lone dash is an operand
             Case{{"-v"}, 1, 2, "", "prog: unknown option '-v'" + see},
             Case{{"--help", "x"}, 1, 2, "", "prog: unknown option '--help'" + see},
             Case{{"x", "--version"}, 1, 2, "", "prog: unknown option '--version'" + see},
             Case{{"x"}, 0, 2, "", "prog: unexpected argument 'x'" + see},
             Case{{"/dev/ttyS0", "/dev/ttyS1"}, 1, 2, "", "prog: unexpected argument '/dev/ttyS1'" + see},
             Case{{"a", "b", "-q"}, 2, 2, "", "prog: unknown option '-q'" + see},
         }) {
        std::vector<std::string> words{"prog"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        CaptureStdout();
        CaptureStderr();
        const auto status = gw::standard_arguments(static_cast<int>(words.size()), argv.data(), "prog", USAGE,
                                                   c.operands);
        const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(status, c.status) << what;
        EXPECT_EQ(out, c.out) << what;
        EXPECT_EQ(err, c.err) << what;
    }
    EXPECT_NE(std::string(gw::program_version()), "");
}

// The line report_startup_failure writes, from a child that runs as `uid`
// (root may become anybody; others stay who they are).
std::string startup_failure_line(const std::string& what, int err, uid_t uid) {
    int fds[2];
    if (::pipe(fds) != 0) return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        if (uid != ::geteuid() && ::setuid(uid) != 0) ::_exit(1);
        gw::report_startup_failure("prog", what, err);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string line;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? line : "<child failed>";
}

TEST(StartupFailure, OneLineWithTheReasonAndTheRootHintOnlyWhereRootWouldHelp) {
    const uid_t me = ::geteuid();
    const uid_t other = me == 0 ? 65534 : me;  // nobody
    struct Case { int err; uid_t uid; std::string line; };
    std::vector<Case> cases = {
        {ENOENT, other, "prog: cannot open /dev/ttyS0: No such file or directory\n"},
        {0, other, "prog: cannot open /dev/ttyS0\n"},
        {EACCES, other, "prog: needs root: cannot open /dev/ttyS0: Permission denied\n"},
        {EPERM, other, "prog: needs root: cannot open /dev/ttyS0: Operation not permitted\n"},
    };
    if (me == 0) cases.push_back({EACCES, 0, "prog: cannot open /dev/ttyS0: Permission denied\n"});
    for (const Case& c : cases)
        EXPECT_EQ(startup_failure_line("open /dev/ttyS0", c.err, c.uid), c.line) << c.err << " as " << c.uid;
}

}  // namespace
