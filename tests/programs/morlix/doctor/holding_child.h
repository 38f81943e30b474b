// A child process that takes hold of something (a lock, a descriptor, a
// bridge), names itself, says so on a pipe and waits to be killed: another
// program holding a bridge, for the doctor to name. POSIX only.
#ifndef TESTS_PROGRAMS_MORLIX_DOCTOR_HOLDING_CHILD_H
#define TESTS_PROGRAMS_MORLIX_DOCTOR_HOLDING_CHILD_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace morlix::test {

class HoldingChild {
  public:
    // `hold` runs in the child, which ends at once when it returns false.
    HoldingChild(const std::function<bool()>& hold, const char* name) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            prctl(PR_SET_NAME, name);
            if (!hold()) _exit(1);
            (void)!write(ready[1], "x", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char byte = 0;
        ok_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~HoldingChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace morlix::test

#endif  // TESTS_PROGRAMS_MORLIX_DOCTOR_HOLDING_CHILD_H
