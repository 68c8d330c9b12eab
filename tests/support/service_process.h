// SPDX-License-Identifier: Apache-2.0
// A helper service a test starts for itself (a software TPM, a token server): started without a
// shell, its output kept in a log file, stopped and reaped when the object goes, and ended by the
// system too should the test process die first.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zt {

class service_process {
public:
    service_process() = default;
    ~service_process() { stop(); }
    service_process(const service_process&) = delete;
    service_process& operator=(const service_process&) = delete;

    /**
     * Starts `argv` (argv[0] looked up in the PATH) with `env` entries added to its environment,
     * its standard output and error appended to `log`, then calls `ready` every 20 ms until it
     * answers true (true is returned), the process ends or `seconds` pass (false; it is stopped).
     */
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
               const std::function<bool()>& ready, double seconds = 10);

    /** Ends the process (SIGTERM, SIGKILL after two seconds) and reaps it; nothing when none runs. */
    void stop();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

/** True when a TCP connection to 127.0.0.1:`port` is accepted. */
bool tcp_port_answers(int port);

/** True when a stream connection to the unix socket at `path` is accepted. */
bool unix_socket_answers(const std::string& path);

/** A port P of 127.0.0.1 such that nothing is bound to P or P+1 now; 0 when none is found. */
int free_tcp_port_pair();

}  // namespace zt
