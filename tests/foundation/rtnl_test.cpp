// The rtnetlink request socket's time limit: a socket is opened only with its wait for answers
// limited. A forked copy of the test process has the limit refused by a seccomp filter, as a
// sandbox or a broken kernel would refuse it.
#include "foundation/os/rtnl.h"
#include "tests/support/forked.h"
#include "tests/support/log_mark.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>

namespace tv::os {
namespace {

#if defined(__x86_64__)
constexpr uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t this_arch = 0;
#endif

// From here on setsockopt(SO_RCVTIMEO) fails with EPERM in the calling process; every other call
// goes through.
bool refuse_receive_timeouts() {
    // The option name is the third argument; its low half is where the kernel reads it (the
    // machines above are little-endian).
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_RCVTIMEO, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(rtnl_socket, opens_only_with_its_wait_for_answers_limited) {
    if (this_arch == 0)
        GTEST_SKIP() << "no seccomp filter for this machine";
    const struct {
        const char* what;
        bool refused;
    } rows[] = {
        {"the limit is set", false},
        {"the limit is refused", true},
    };
    // What the child found, as its exit code.
    enum : int { as_expected = 0, no_filter, opened, not_opened, wrong_errno, no_log, wrong_limit };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const test::forked_end end = test::run_forked([&] {
            if (row.refused && !refuse_receive_timeouts())
                return int(no_filter);
            test::log_mark mark;
            rtnl_socket s;
            errno = 0;
            const bool ok = s.open(2);
            if (row.refused) {
                if (ok || s.is_open())
                    return int(opened);
                if (errno != EPERM)
                    return int(wrong_errno);
                if (mark.since().find("rtnl: cannot limit the wait for answers to 2 s, errno 1") ==
                    std::string::npos)
                    return int(no_log);
                return int(as_expected);
            }
            if (!ok)
                return int(not_opened);
            timeval tv{};
            socklen_t len = sizeof tv;
            if (::getsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0 || tv.tv_sec != 2)
                return int(wrong_limit);
            return int(as_expected);
        });
        EXPECT_EQ(end.signal, 0);
        EXPECT_EQ(end.exit_code, int(as_expected));
    }
}

} // namespace
} // namespace tv::os
