// Runs powermon and powermon-sim as child processes for the end-to-end tests: output to files
// in a scratch directory, every wait bounded, and nothing left running when a test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace apptest {

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

struct Exit {
    bool finished = false;  // false: killed after the timeout
    int code = -1;          // exit code, or 128 + signal
};

class Child {
public:
    // Starts `args` (args[0] the program) with standard output and error going to the files,
    // with `env` ("NAME=value") added to the environment and in `cwd` when given.
    Child(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path,
          const std::vector<std::string>& env = {}, const std::string& cwd = {})
    {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0) _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void Signal(int sig) const { kill(pid_, sig); }
    pid_t Pid() const { return pid_; }
    // True while the child has not exited (it is not reaped here).
    bool Running() const
    {
        if (reaped_) return false;
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    // Waits at most `timeout_s`; a child still running then is killed.
    Exit Wait(double timeout_s)
    {
        Exit e;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                reaped_ = true;
                return e;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reaped_ = true;
        e.finished = true;
        e.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return e;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A scratch directory removed with everything in it at the end of the test.
class Scratch {
public:
    Scratch()
    {
        char tmpl[] = "/tmp/powermon-e2e-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
    }
    ~Scratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// powermon-sim on a new pseudo-terminal, stopped with SIGTERM at the end.
class Sim {
public:
    Sim(const Scratch& scratch, const std::string& name, std::vector<std::string> args)
        : out_(scratch / (name + ".out")), err_(scratch / (name + ".err"))
    {
        args.insert(args.begin(), POWERMON_SIM_BIN);
        child_ = std::make_unique<Child>(args, out_, err_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = read_file(out_);
            const auto nl = out.find('\n');
            if (nl != std::string::npos) {
                port_ = out.substr(0, nl);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("powermon-sim printed no terminal: " + read_file(err_));
    }
    ~Sim()
    {
        child_->Signal(SIGTERM);
        child_->Wait(10);
    }
    const std::string& Port() const { return port_; }

private:
    std::string out_, err_;
    std::unique_ptr<Child> child_;
    std::string port_;
};

// Waits for a run (at most `timeout_s`) and checks that it ended by itself with exit code
// `code`; the failure says how it ended instead, with its standard error. What nearly every
// end-to-end test does after starting powermon: ASSERT_TRUE(apptest::ExitsWith(pm, 0)).
template <typename Run>
::testing::AssertionResult ExitsWith(Run& run, int code, double timeout_s)
{
    const Exit e = run.Wait(timeout_s);
    if (!e.finished) {
        return ::testing::AssertionFailure() << "still running after " << timeout_s << " s (killed); standard error:\n"
                                             << read_file(run.err);
    }
    if (e.code != code) {
        return ::testing::AssertionFailure() << "exit code " << e.code << ", not " << code << "; standard error:\n"
                                             << read_file(run.err);
    }
    return ::testing::AssertionSuccess();
}
template <typename Run>
::testing::AssertionResult ExitsWith(Run& run, int code)
{
    return ExitsWith(run, code, Run::kTimeout);
}

#ifdef POWERMON_BIN
// powermon with the given options, its standard output and error kept in the scratch directory;
// Wait() gives up after kTimeoutS seconds unless told otherwise.
template <int kTimeoutS>
struct PowermonRun {
    static constexpr double kTimeout = kTimeoutS;
    PowermonRun(const Scratch& s, const std::string& name, std::vector<std::string> args)
        : out(s / (name + ".out")), err(s / (name + ".err"))
    {
        args.insert(args.begin(), POWERMON_BIN);
        child = std::make_unique<Child>(args, out, err);
    }
    Exit Wait(double timeout_s = kTimeoutS) { return child->Wait(timeout_s); }
    std::string out, err;
    std::unique_ptr<Child> child;
};
#endif

}  // namespace apptest
