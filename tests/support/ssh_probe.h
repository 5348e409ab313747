#pragma once

// What the loopback sshd and this process's sockets say about our SSH
// connections: whether a session really ended, seen from both sides.

#include <vector>

namespace tv::test {

// Local ports of this process's established TCP connections to 127.0.0.1:port.
std::vector<int> local_ports_to(int remote_port);

// The sshd log's size now: local ports are reused, so a connection's end is
// looked for only in what the log says after it began.
long long sshd_log_size();

// True once the sshd log, from `since` on, reports the connection from that
// local port ended.
bool sshd_saw_disconnect(int local_port, long long since);

}  // namespace tv::test
