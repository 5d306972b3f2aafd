// The failures that end powermon before it polls, each with the exit code the operator and
// scripts rely on: 2 usage or configuration, 3 port, 4 plug-in.
#pragma once

#include <stdexcept>
#include <string>

namespace powermon {

enum class ExitCode : int { Ok = 0, Failed = 1, Usage = 2, Port = 3, Plugin = 4 };

class Failure : public std::runtime_error {
public:
    Failure(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

struct ConfigError : Failure {
    explicit ConfigError(const std::string& message) : Failure(ExitCode::Usage, message) {}
};
struct PortError : Failure {
    explicit PortError(const std::string& message) : Failure(ExitCode::Port, message) {}
};
struct PluginError : Failure {
    explicit PluginError(const std::string& message) : Failure(ExitCode::Plugin, message) {}
};

}  // namespace powermon
